#include "shell/process_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/log_file.h"
#include "platform/paths.h"
#include "shell/constants.h"
#include "shell/log_ring.h"

namespace vexlo::shell {

namespace {

struct Logger {
  std::mutex mu;
  std::optional<platform::LogFile> file;  // set: fan-out file, ring, standard error
};

Logger& logger() {
  static Logger l;
  return l;
}

}  // namespace

std::string format_entry(const std::tm& t, std::string_view message) {
  char head[64];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string entry = head;
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry += '\n';
  return entry;
}

void setup_log() {
  std::string folder = platform::program_data_dir() + "/" + kServiceName;
  auto file = platform::LogFile::open(folder, kLogFileName);
  // No usable file: the ring alone, and no word about it anywhere.
  if (!file) return;
  auto size = file->size();
  if (size && *size > kLogSizeLimit) (void)file->truncate();
  std::lock_guard lock(logger().mu);
  logger().file = std::move(*file);
}

void log_line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string entry = format_entry(local, message);
  auto& l = logger();
  std::lock_guard lock(l.mu);
  if (l.file) {
    if (l.file->write(entry)) return;
    log_ring().write(entry);
    (void)platform::write_stderr(entry);
  } else {
    log_ring().write(entry);
  }
}

void fatal(std::string_view message) {
  log_line(message);
  std::_Exit(1);
}

}  // namespace vexlo::shell
