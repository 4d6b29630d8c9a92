#pragma once
// File-descriptor helpers shared by the Linux platform layer.
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace vexlo::platform::linux_fd {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An error "WHAT: strerror(err)".
Error ErrnoError(std::string_view what, int err);
// Writes all of `data`, retrying short writes and interrupted calls.
Error WriteAll(int fd, std::string_view data);

}  // namespace vexlo::platform::linux_fd
