#include "common/buf/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/buf/buffered_reader.h"
#include "common/buf/reader.h"
#include "common/net/conn.h"
#include "common/platform/env_settings.h"
#include "common/signal/activity_timer.h"

namespace vexlo::common::buf {

namespace {

constexpr size_t kChunk = 1 << 20;

Error SysError(const char* what) { return Error::New("common/buf", std::string(what) + ": " + std::strerror(errno)); }

// A kernel pipe for one copy. Pipes known to be empty when their copy ends go back to a small
// per-thread stock, so a short connection costs no pipe creation; one that may still hold
// bytes is closed.
class Pipe {
 public:
  Pipe() {
    if (auto* stock = spare(); stock && !stock->empty()) {
      fd_ = stock->back();
      stock->pop_back();
      return;
    }
    if (::pipe2(fd_.data(), O_NONBLOCK | O_CLOEXEC) == 0)
      (void)::fcntl(fd_[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
    else
      fd_ = {-1, -1};
  }
  ~Pipe() {
    if (!ok()) return;
    if (auto* stock = spare(); empty_ && stock && stock->size() < kSpare) {
      stock->push_back(fd_);
      return;
    }
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fd_[0] >= 0; }
  int ReadEnd() const { return fd_[0]; }
  int WriteEnd() const { return fd_[1]; }
  // Whether every byte put in has been taken out again.
  void set_empty(bool empty) { empty_ = empty; }

 private:
  static constexpr size_t kSpare = 8;
  static inline thread_local bool stock_gone = false;
  struct Stock {
    std::vector<std::array<int, 2>> pipes;
    ~Stock() {
      for (auto& p : pipes) {
        ::close(p[0]);
        ::close(p[1]);
      }
      stock_gone = true;
    }
  };
  // Null once the thread's stock is gone (a copy ending during the thread's exit).
  static std::vector<std::array<int, 2>>* spare() {
    if (stock_gone) return nullptr;
    thread_local Stock stock;
    return &stock.pipes;
  }

  std::array<int, 2> fd_{-1, -1};
  bool empty_ = true;
};

}  // namespace

net::SysConn* SpliceSocketOf(Reader* r) {
  // A scatter reader made by NewReader counts nothing.
  if (auto* rv = dynamic_cast<ReadVReader*>(r)) return rv->conn()->AsSysConn();
  if (auto* br = dynamic_cast<BufferedReader*>(r)) return br->BufferedBytes() == 0 ? SpliceSocketOf(br->inner()) : nullptr;
  if (auto* s = dynamic_cast<SpliceSourceReader*>(r)) return s->SpliceSocket();
  return nullptr;
}

bool SpliceEnabled() {
  auto v = platform::EnvSetting("fenk.buf.splice");
  return !v || *v == "auto" || *v == "enable";
}

asio::awaitable<Status> SpliceCopy(net::SysConn& from, net::SysConn& to, std::shared_ptr<signal::ActivityTimer> timer) {
  // The (empty) kernel pipe goes back to the thread's stock while the source is idle: an idle
  // connection holds no pipe.
  std::optional<Pipe> pipe;
  while (true) {
    if (!pipe) {
      pipe.emplace();
      if (!pipe->ok()) co_return SysError("pipe");
    }
    ssize_t n = ::splice(from.NativeFd(), nullptr, pipe->WriteEnd(), nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Status{};  // the source has ended
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return SysError("splice");
      pipe.reset();
      if (Status st = co_await from.WaitReadable()) co_return st;
      continue;
    }
    if (timer) timer->Update();
    pipe->set_empty(false);
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t m = ::splice(pipe->ReadEnd(), nullptr, to.NativeFd(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno != EAGAIN) co_return SysError("splice");
      if (Status st = co_await to.WaitWritable()) co_return st;
    }
    pipe->set_empty(true);
  }
}

}  // namespace vexlo::common::buf
