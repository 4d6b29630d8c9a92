#pragma once
// Configuration records of a protocol's server: where it is and which user to present.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/ip_or_domain.h"
#include "common/serial/typed_message.h"

namespace vexlo::common::protocol {

struct User {
  static constexpr std::string_view kTypeName = "fenk.common.protocol.User";
  uint32_t level = 0;
  std::string email;
  std::optional<serial::TypedMessage> account;
};

struct ServerEndpoint {
  static constexpr std::string_view kTypeName = "fenk.common.protocol.ServerEndpoint";
  net::IPOrDomain address;
  uint32_t port = 0;
  std::optional<User> user;
};

}  // namespace vexlo::common::protocol
