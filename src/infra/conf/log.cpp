/*
 * Reads the "log" section and turns it into the logger's configuration. Each log target text is
 * mapped to a log type, and the level name to a severity.
 */
#include "infra/conf/log.h"

namespace vexlo::infra::conf {

namespace {

// The path is written only for the File type; for None and Console it keeps whatever it already
// held.
void SetTarget(const std::string& text, app::log::LogType& type, std::string& path) {
  if (text == "none") {
    type = app::log::LogType::None;
  } else if (text.empty()) {
    type = app::log::LogType::Console;
  } else {
    type = app::log::LogType::File;
    path = text;
  }
}

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, LogConfig& out) {
  return ObjectReader(d, v)("access", out.access_log)("error", out.error_log)("loglevel", out.log_level)(
             "dnsLog", out.dns_log)("maskAddress", out.mask_address)
      .Done();
}

app::log::Config LogConfig::Build() const {
  app::log::Config c;
  SetTarget(access_log, c.access_log_type, c.access_log_path);
  SetTarget(error_log, c.error_log_type, c.error_log_path);
  c.enable_dns_log = dns_log;
  c.mask_address = mask_address;
  // The level is compared without regard to case, so "Debug" and "DEBUG" both select Debug.
  std::string level = ToLower(log_level);
  if (level == "debug") {
    c.error_log_level = vexlo::common::log::Severity::Debug;
  } else if (level == "info") {
    c.error_log_level = vexlo::common::log::Severity::Info;
  } else if (level == "error") {
    c.error_log_level = vexlo::common::log::Severity::Error;
  } else if (level == "none") {
    // Level "none" switches both logs off, overriding any file or console target set above. It
    // leaves the severity at its default.
    c.error_log_type = app::log::LogType::None;
    c.access_log_type = app::log::LogType::None;
  } else {
    c.error_log_level = vexlo::common::log::Severity::Warning;
  }
  return c;
}

app::log::Config DefaultLogConfig() {
  app::log::Config c;
  c.error_log_type = app::log::LogType::Console;
  c.error_log_level = vexlo::common::log::Severity::Warning;
  c.access_log_type = app::log::LogType::None;
  return c;
}

}  // namespace vexlo::infra::conf
