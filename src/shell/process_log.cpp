/*
 * Writes timestamped log entries for the whole process. LogLine escapes and cuts the message with
 * LogText, then puts the local date and time in front with FormatEntry. Under one mutex it writes
 * the entry to the log file opened by SetupLog or, without one, to the log ring. fatal logs and
 * then ends the process.
 */
#include "shell/process_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/encoding/utf8.h"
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

const char kHex[] = "0123456789abcdef";

// Example: byte 0x7F becomes the four characters \x7f.
void AppendHexEscape(unsigned char c, std::string& out) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Code points that some reader of the log could take as the end of a line or a terminal
// command: C0 and C1 controls, DEL, and the Unicode line and paragraph separators.
bool IsControlRune(uint32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029; }

}  // namespace

std::string LogText(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  static constexpr std::string_view kCut = " …";
  std::string out;
  out.reserve(std::min(message.size(), kMaxLogMessage) + 8);
  for (size_t i = 0; i < message.size();) {
    auto r = common::encoding::DecodeRune(message, i);
    size_t before = out.size();
    if (!r.valid) {
      AppendHexEscape(static_cast<unsigned char>(message[i]), out);
    } else if (r.code == '\n') {
      out += "\\n";
    } else if (r.code == '\r') {
      out += "\\r";
    } else if (r.code == '\t') {
      out += "\\t";
    } else if (IsControlRune(r.code)) {
      // C1 controls arrive as two-byte UTF-8 but are written as one escaped byte: U+0085 becomes
      // \x85.
      if (r.code <= 0xFF) {
        AppendHexEscape(static_cast<unsigned char>(r.code), out);
      } else {
        out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
      }
    } else {
      out.append(message.substr(i, r.len));
    }
    i += r.len;
    // The cut removes the whole output of the last code point, so no escape or UTF-8 sequence is
    // split; the result is at most 4096 bytes plus the 4-byte " …". A final code point that
    // crosses the limit is kept.
    if (out.size() > kMaxLogMessage && i < message.size()) {
      out.resize(before);
      out += kCut;
      break;
    }
  }
  return out;
}

std::string FormatEntry(const std::tm& t, std::string_view message) {
  char head[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string entry = head;
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry += '\n';
  return entry;
}

void SetupLog() {
  std::string folder = platform::ProgramDataDir() + "/" + kServiceName;
  auto file = platform::LogFile::open(folder, kLogFileName);
  // No usable file: the ring alone, and no word about it anywhere.
  if (!file) return;
  auto size = file->size();
  // An unknown size leaves the file as it is.
  if (size && *size > kLogSizeLimit) (void)file->truncate();
  std::lock_guard lock(logger().mu);
  logger().file = std::move(*file);
}

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a caller-owned tm, so concurrent callers do not share one.
  localtime_r(&now, &local);
  std::string entry = FormatEntry(local, LogText(message));
  auto& l = logger();
  std::lock_guard lock(l.mu);
  if (l.file) {
    // A successful file write ends here; only when it fails does the entry go to the ring and
    // standard error directly.
    if (l.file->write(entry)) return;
    // Emptied, not rotated, as at start.
    auto size = l.file->size();
    if (size && *size > kLogSizeLimit) (void)l.file->truncate();
    ProcessLogRing().write(entry);
    (void)platform::WriteStderr(entry);
  } else {
    ProcessLogRing().write(entry);
  }
}

void fatal(std::string_view message) {
  LogLine(message);
  // _Exit runs no destructors or exit handlers and does not flush stdio buffers.
  std::_Exit(1);
}

}  // namespace vexlo::shell
