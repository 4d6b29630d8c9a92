#pragma once
// Configuration record of the VMess outbound.
#include <optional>
#include <string_view>

#include "common/protocol/server_endpoint.h"

namespace vexlo::proxy::vmess::outbound {

struct Config {
  static constexpr std::string_view kTypeName = "fenk.proxy.vmess.outbound.Config";
  // The server and its one user (whose account is a fenk.proxy.vmess.Account).
  std::optional<common::protocol::ServerEndpoint> Receiver;
};

}  // namespace vexlo::proxy::vmess::outbound
