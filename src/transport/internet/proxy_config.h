#pragma once
#include <string>
#include <string_view>

namespace vexlo::transport::internet {

// Chaining an outbound through another outbound by tag.
struct ProxyConfig {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.ProxyConfig";
  std::string tag;
  bool transportLayerProxy = false;
};

// The stream settings record, defined with the transports.
struct StreamConfig;

}  // namespace vexlo::transport::internet
