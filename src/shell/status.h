#pragma once
// What the control channel reports about the tunnel.
#include <optional>
#include <string>

#include "shell/constants.h"
#include "shell/time_text.h"

namespace vexlo::shell {

inline constexpr const char* kStateOff = "off";
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateOn = "on";
inline constexpr const char* kStateError = "error";

struct TunnelStatus {
  std::string state = kStateOff;   // "off", "connecting", "on" or "error"
  std::optional<TimePoint> since;  // when the state last became "on"; unset at first
  std::string server;              // display name given to the last connect
  std::string error;               // after a failed connect its error's text, else empty
  std::string version = kVersion;
};

}  // namespace vexlo::shell
