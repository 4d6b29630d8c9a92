#pragma once
#include <cstdint>
#include <string_view>

namespace vexlo::common::log {

// A smaller number is more severe. A log accepts a message when its configured level is
// greater than or equal to the message's severity.
enum class Severity : int32_t { Unknown = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

constexpr std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::Error: return "Error";
    case Severity::Warning: return "Warning";
    case Severity::Info: return "Info";
    case Severity::Debug: return "Debug";
    default: return "Unknown";
  }
}

// The more severe of two severities.
constexpr Severity MoreSevere(Severity a, Severity b) { return static_cast<int>(a) <= static_cast<int>(b) ? a : b; }

}  // namespace vexlo::common::log
