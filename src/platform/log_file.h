#pragma once
// The process log file. It is opened so that a link or file planted by another user is never
// written through: the folder must be ours and closed to others, the file a plain file of ours.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vexlo::platform {

class LogFile {
 public:
  LogFile() = default;
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Creates `folder` (with missing parents) owned by this process's user and closed to
  // others, then opens or creates `name` in it for appending.
  static Result<LogFile> open(const std::string& folder, const std::string& name);

  Result<uint64_t> size() const;
  Status truncate();
  // Appends all of `data`; fails on the first failing write.
  Status write(std::string_view data);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes all of `data` to the process's standard error stream.
Status WriteStderr(std::string_view data);

}  // namespace vexlo::platform
