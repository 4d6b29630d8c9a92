#pragma once
// Users as handlers and the router see them.
#include <cstdint>
#include <memory>
#include <string>

namespace vexlo::common::protocol {

// Implemented by each protocol's account type.
class Account {
 public:
  virtual ~Account() = default;
  virtual bool equals(const Account& other) const = 0;
};

// The in-memory user (the router's user condition matches `email`).
struct MemoryUser {
  std::shared_ptr<const Account> account;
  std::string email;
  uint32_t level = 0;
};

}  // namespace vexlo::common::protocol
