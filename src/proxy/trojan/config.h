#pragma once
// Configuration records of the Trojan client.
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol/server_endpoint.h"

namespace vexlo::proxy::trojan {

struct Account {
  static constexpr std::string_view kTypeName = "fenk.proxy.trojan.Account";
  std::string password;
};

struct ClientConfig {
  static constexpr std::string_view kTypeName = "fenk.proxy.trojan.ClientConfig";
  // The server and its one user (whose account is a fenk.proxy.trojan.Account).
  std::optional<common::protocol::ServerEndpoint> server;
};

}  // namespace vexlo::proxy::trojan
