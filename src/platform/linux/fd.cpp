/*
 * Implements the descriptor owner's move assignment and reset, plus errno-text errors and a
 * full-write loop used across the Linux layer.
 */
#include "platform/linux/fd.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vexlo::platform::linux_fd {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The self-check keeps a self-move from closing the descriptor it must keep.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error ErrnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error::New(std::move(text));
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    // After a short write the view advances past the written bytes, and the remainder is written
    // on the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace vexlo::platform::linux_fd
