/*
 * Opens a listening Unix stream socket at a filesystem path or an abstract name starting with '@'.
 * For a filesystem path, an exclusive flock on "<path>.lock" keeps a second process out. A
 * leftover socket file is removed only after a probe connect is refused. The bound file's device
 * and inode are recorded so close removes only that file and never a replacement. Moves transfer
 * the descriptors and that identity, leaving the source with nothing to close or unlink.
 */
#include "platform/unix_listener.h"

#include <cerrno>
#include <cstddef>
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

using linux_fd::ErrnoError;
using linux_fd::UniqueFd;

namespace {

// The address of `path` ("@name": abstract, without a trailing NUL), or nothing when it
// cannot be one.
std::optional<socklen_t> UnixSockaddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, leaving room for the terminating NUL.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool abstract = path[0] == '@';
  if (abstract) addr.sun_path[0] = 0;
  // A filesystem length counts the NUL and an abstract one does not, e.g. "/a" gives offset + 3,
  // and "@x" becomes "\0x" with offset + 2.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
}

// Whether a process accepts connections on the socket file at `addr`.
Result<bool> served(const sockaddr_un& addr, socklen_t len) {
  // Blocking probe; connect succeeding means a listener exists, and EINTR is retried.
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return ErrnoError("socket", errno);
  int rc;
  do rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // Nobody listens (ECONNREFUSED), or the file went away meanwhile.
  if (errno == ECONNREFUSED || errno == ENOENT) return false;
  // Any other failure is reported rather than read as stale.
  return ErrnoError(std::string("connect ") + addr.sun_path, errno);
}

// Sets the mode of the socket file at `path` only while it is the file (dev, ino): a link put
// in its place is not followed.
Status SetMode(const std::string& path, unsigned long long dev, unsigned long long ino, unsigned mode) {
  // O_PATH with O_NOFOLLOW opens the entry itself without following a link. Once fstat confirms
  // its identity, chmod through /proc/self/fd acts on that inode, whatever the path names
  // afterwards.
  UniqueFd at(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISSOCK(st.st_mode) || st.st_dev != dev || st.st_ino != ino) return Error::New(path + " was replaced");
  std::string self = "/proc/self/fd/" + std::to_string(at.get());
  if (::chmod(self.c_str(), mode) != 0) return ErrnoError("chmod " + path, errno);
  return {};
}

}  // namespace

// The source keeps descriptors of -1 and inode 0, so its close touches no files.
UnixListener::UnixListener(UnixListener&& o) noexcept
    : path_(std::move(o.path_)),
      options_(o.options_),
      socket_(std::exchange(o.socket_, -1)),
      lock_(std::exchange(o.lock_, -1)),
      dev_(std::exchange(o.dev_, 0)),
      ino_(std::exchange(o.ino_, 0)) {}

UnixListener& UnixListener::operator=(UnixListener&& o) noexcept {
  if (this != &o) {
    // Releases this object's own socket and files before taking over.
    close();
    path_ = std::move(o.path_);
    options_ = o.options_;
    socket_ = std::exchange(o.socket_, -1);
    lock_ = std::exchange(o.lock_, -1);
    dev_ = std::exchange(o.dev_, 0);
    ino_ = std::exchange(o.ino_, 0);
  }
  return *this;
}

// Resets every handle, so a second call does nothing.
void UnixListener::close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  struct stat st {};
  // Remove the socket file only while it is still the one we made.
  if (ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  dev_ = ino_ = 0;
  if (lock_ >= 0) {
    std::string lock_path = path_ + ".lock";
    struct stat held {};
    // The lock file is removed only when the option asks and it is still the file held open. It is
    // unlinked before the descriptor closes, while the lock is still held.
    if (options_.remove_lock_on_close && ::fstat(lock_, &held) == 0 && ::lstat(lock_path.c_str(), &st) == 0 &&
        st.st_dev == held.st_dev && st.st_ino == held.st_ino)
      ::unlink(lock_path.c_str());
    ::close(lock_);
  }
  lock_ = -1;
}

// The caller owns the socket afterwards; close still removes the socket and lock files.
int UnixListener::ReleaseHandle() { return std::exchange(socket_, -1); }

Result<UnixListener> UnixListener::listen(const std::string& path, const UnixListenOptions& options) {
  sockaddr_un addr;
  auto addr_len = UnixSockaddr(path, addr);
  if (!addr_len) return Error::New("invalid socket path (empty or too long)");
  // The path is non-empty here, since UnixSockaddr refused empty paths.
  const bool abstract = path[0] == '@';

  UnixListener l;
  l.path_ = path;
  l.options_ = options;
  // Abstract names have no file, so locking, stale checks and mode are skipped.
  if (!abstract) {
    std::string lock_path = path + ".lock";
    l.lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (l.lock_ < 0) return ErrnoError("open " + lock_path, errno);
    struct stat st {};
    if (::fstat(l.lock_, &st) != 0) return ErrnoError("stat " + lock_path, errno);
    if (!S_ISREG(st.st_mode)) return Error::New(lock_path + " is not a regular file");
    // LOCK_NB makes a second process fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(l.lock_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Error::New(path + " is already served by another running process");
      return ErrnoError("lock " + lock_path, errno);
    }
    // Under the lock, an existing socket file is removed only when no process accepts on it.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Error::New(path + " exists and is not a socket");
      auto live = served(addr, *addr_len);
      if (!live) return live.error();
      if (*live) return Error::New(path + " is already served by another running process");
      // ENOENT means the file vanished meanwhile, which is fine.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove stale " + path, errno);
    } else if (errno != ENOENT) {
      return ErrnoError("stat " + path, errno);
    }
  }

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return ErrnoError("socket", errno);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), *addr_len) != 0)
    return ErrnoError("bind " + path, errno);
  if (!abstract) {
    struct stat st {};
    // Identity is recorded right after bind, for SetMode and close.
    if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
    l.dev_ = st.st_dev;
    l.ino_ = st.st_ino;
    // The mode is set before listen is called.
    if (options.mode)
      if (Status err = SetMode(path, l.dev_, l.ino_, *options.mode)) return err;
  }
  if (::listen(sock.get(), SOMAXCONN) != 0) return ErrnoError("listen " + path, errno);
  // Ownership passes to the listener only here; earlier returns close the socket through UniqueFd.
  l.socket_ = sock.release();
  return l;
}

}  // namespace vexlo::platform
