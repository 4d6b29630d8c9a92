#pragma once
// Settings of the raw TCP transport ("raw" / "tcp").
#include <optional>
#include <string_view>

#include "common/serial/typed_message.h"

namespace vexlo::transport::internet::tcp {

struct Config {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.tcp.Config";
  // A headers/http Config or a headers/noop ConnectionConfig; absent: no header.
  std::optional<common::serial::TypedMessage> header_settings;
  bool accept_proxy_protocol = false;
};

}  // namespace vexlo::transport::internet::tcp
