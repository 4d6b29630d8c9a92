#pragma once
// Configuration record of the VLESS outbound.
#include <optional>
#include <string_view>

#include "common/protocol/server_endpoint.h"

namespace vexlo::proxy::vless::outbound {

struct Config {
  static constexpr std::string_view kTypeName = "fenk.proxy.vless.outbound.Config";
  // The server and its one user (whose account is a fenk.proxy.vless.Account).
  std::optional<common::protocol::ServerEndpoint> vnext;
};

}  // namespace vexlo::proxy::vless::outbound
