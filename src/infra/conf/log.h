#pragma once
// The "log" section.
#include <string>

#include "app/log/config.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct LogConfig {
  std::string access_log;  // "none": off; empty: console; else a file path
  std::string error_log;
  std::string log_level;  // debug, info, warning, error, none; anything else is warning
  bool dns_log = false;
  std::string mask_address;

  app::log::Config Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, LogConfig& out);

// Without a "log" section: errors to the console at Warning, no access log.
app::log::Config DefaultLogConfig();

}  // namespace vexlo::infra::conf
