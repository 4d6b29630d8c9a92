#include "common/buf/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/net/conn.h"
#include "common/platform/env_settings.h"
#include "common/signal/activity_timer.h"

namespace vexlo::common::buf {

namespace {

constexpr size_t kChunk = 1 << 20;

Error sys_error(const char* what) { return Error::New("common/buf", std::string(what) + ": " + std::strerror(errno)); }

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) == 0) (void)::fcntl(fd[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  bool ok() const { return fd[0] >= 0; }
};

}  // namespace

bool splice_enabled() {
  auto v = platform::env_setting("fenk.buf.splice");
  return !v || *v == "auto" || *v == "enable";
}

asio::awaitable<Status> SpliceCopy(net::SysConn& from, net::SysConn& to, std::shared_ptr<signal::ActivityTimer> timer) {
  Pipe pipe;
  if (!pipe.ok()) co_return sys_error("pipe");
  while (true) {
    ssize_t n = ::splice(from.native_fd(), nullptr, pipe.fd[1], nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Status{};  // the source has ended
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return sys_error("splice");
      if (Status st = co_await from.wait_readable()) co_return st;
      continue;
    }
    if (timer) timer->Update();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t m = ::splice(pipe.fd[0], nullptr, to.native_fd(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno != EAGAIN) co_return sys_error("splice");
      if (Status st = co_await to.wait_writable()) co_return st;
    }
  }
}

}  // namespace vexlo::common::buf
