#pragma once
// The engine's top-level configuration records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/serial/typed_message.h"

namespace vexlo::core {

struct InboundHandlerConfig {
  static constexpr std::string_view kTypeName = "fenk.core.InboundHandlerConfig";
  std::string tag;
  std::optional<common::serial::TypedMessage> receiver_settings;  // a ReceiverConfig of app/proxyman
  std::optional<common::serial::TypedMessage> proxy_settings;     // the inbound protocol's settings
};

struct OutboundHandlerConfig {
  static constexpr std::string_view kTypeName = "fenk.core.OutboundHandlerConfig";
  std::string tag;
  std::optional<common::serial::TypedMessage> sender_settings;  // a SenderConfig of app/proxyman
  std::optional<common::serial::TypedMessage> proxy_settings;   // the outbound protocol's settings
  int64_t expire = 0;                                           // carried, not read
  std::string comment;                                          // carried, not read
};

struct Config {
  static constexpr std::string_view kTypeName = "fenk.core.Config";
  std::vector<InboundHandlerConfig> inbound;
  std::vector<OutboundHandlerConfig> outbound;  // the first one is the default outbound
  std::vector<common::serial::TypedMessage> app;  // app features, in creation and start order
  std::vector<common::serial::TypedMessage> extension;  // not read by the instance
};

}  // namespace vexlo::core
