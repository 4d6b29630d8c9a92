/*
 * Holds the SOCKS server's settings: the auth mode, the accounts, the address announced for UDP,
 * the UDP switch and the user level.
 */
#pragma once
// Configuration records of the SOCKS server.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/ip_or_domain.h"

namespace vexlo::proxy::socks {

enum class AuthType : int32_t { NO_AUTH = 0, PASSWORD = 1 };

struct ServerConfig {
  static constexpr std::string_view kTypeName = "fenk.proxy.socks.ServerConfig";
  AuthType auth_type = AuthType::NO_AUTH;
  std::map<std::string, std::string> accounts;  // username -> password
  std::optional<common::net::IPOrDomain> address;       // announced in UDP ASSOCIATE replies
  bool udp_enabled = false;
  uint32_t user_level = 0;

  // True only when the username exists and its password matches exactly; an unknown username gives
  // false.
  bool HasAccount(std::string_view username, std::string_view password) const {
    auto it = accounts.find(std::string(username));
    return it != accounts.end() && it->second == password;
  }
};

}  // namespace vexlo::proxy::socks
