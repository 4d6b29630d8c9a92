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
  virtual bool Equals(const Account& other) const = 0;
};

// The in-memory user (the router's user condition matches `email`).
struct MemoryUser {
  std::shared_ptr<const protocol::Account> Account;
  std::string Email;
  uint32_t Level = 0;
};

}  // namespace vexlo::common::protocol
