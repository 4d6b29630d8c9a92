#pragma once
#include <string>
#include <string_view>

#include "common/log/severity.h"

namespace vexlo::app::log {

// Where a log's messages go. Event has no writer.
enum class LogType : int32_t { None = 0, Console = 1, File = 2, Event = 3 };
std::string_view LogTypeName(LogType t);  // "None", "Console", "File", "Event"

struct Config {
  static constexpr std::string_view kTypeName = "fenk.app.log.Config";
  LogType error_log_type = LogType::None;
  vexlo::common::log::Severity error_log_level = vexlo::common::log::Severity::Unknown;
  std::string error_log_path;
  LogType access_log_type = LogType::None;
  std::string access_log_path;
  bool enable_dns_log = false;
  std::string mask_address;  // "full", "half", "quarter", "A+B" or empty
};

}  // namespace vexlo::app::log
