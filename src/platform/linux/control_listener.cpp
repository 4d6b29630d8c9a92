#include "platform/control_listener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "platform/linux/fd.h"

namespace vexlo::platform {

using linux_fd::errno_error;
using linux_fd::UniqueFd;

namespace {

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Whether a process accepts connections on the socket file at `path`.
Result<bool> served(const sockaddr_un& addr) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return errno_error("socket", errno);
  int rc;
  do rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // Nobody listens (ECONNREFUSED), or the file went away meanwhile.
  if (errno == ECONNREFUSED || errno == ENOENT) return false;
  return errno_error(std::string("connect ") + addr.sun_path, errno);
}

}  // namespace

ControlListener::ControlListener(ControlListener&& o) noexcept
    : path_(std::move(o.path_)),
      socket_(std::exchange(o.socket_, -1)),
      lock_(std::exchange(o.lock_, -1)),
      dev_(std::exchange(o.dev_, 0)),
      ino_(std::exchange(o.ino_, 0)) {}

ControlListener& ControlListener::operator=(ControlListener&& o) noexcept {
  if (this != &o) {
    reset();
    path_ = std::move(o.path_);
    socket_ = std::exchange(o.socket_, -1);
    lock_ = std::exchange(o.lock_, -1);
    dev_ = std::exchange(o.dev_, 0);
    ino_ = std::exchange(o.ino_, 0);
  }
  return *this;
}

ControlListener::~ControlListener() { reset(); }

void ControlListener::reset() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  struct stat st {};
  // Remove the socket file only while it is still the one we made.
  if (ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  dev_ = ino_ = 0;
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

int ControlListener::release_handle() { return std::exchange(socket_, -1); }

Result<ControlListener> ControlListener::listen(const std::string& path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return Error::New("invalid socket path (empty or too long)");

  ControlListener l;
  l.path_ = path;
  // Starts on one path are serialised by a lock beside it, held while we listen, so two
  // instances starting together cannot both decide that the socket is stale.
  std::string lock_path = path + ".lock";
  l.lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (l.lock_ < 0) return errno_error("open " + lock_path, errno);
  if (::flock(l.lock_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error::New(path + " is already served by another running process");
    return errno_error("lock " + lock_path, errno);
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error::New(path + " exists and is not a socket");
    auto live = served(addr);
    if (!live) return live.error();
    if (*live) return Error::New(path + " is already served by another running process");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error("remove stale " + path, errno);
  } else if (errno != ENOENT) {
    return errno_error("stat " + path, errno);
  }

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return errno_error("socket", errno);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return errno_error("bind " + path, errno);
  if (::lstat(path.c_str(), &st) == 0) {
    l.dev_ = st.st_dev;
    l.ino_ = st.st_ino;
  }
  // Every local user may connect, read and write; the owner is the service's account.
  if (::chmod(path.c_str(), 0666) != 0) return errno_error("chmod " + path, errno);
  if (::listen(sock.get(), SOMAXCONN) != 0) return errno_error("listen " + path, errno);
  l.socket_ = sock.release();
  return l;
}

}  // namespace vexlo::platform
