#pragma once
#include <string_view>

namespace vexlo::transport::internet::udp {

// The "udp" transport has no settings of its own.
struct Config {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.udp.Config";
};

}  // namespace vexlo::transport::internet::udp
