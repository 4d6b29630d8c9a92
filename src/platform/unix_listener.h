#pragma once
// A listening Unix stream socket, the one way this program listens on a socket file.
//
// A path socket is guarded by a lock file beside it (PATH + ".lock", held while listening), so
// two instances starting together cannot both decide that a socket file is stale. A socket
// file that a live process serves is never taken over; one left by an ended process is
// replaced; anything at the path that is no socket is refused and left as it is. No link is
// followed: not for the lock file, not when the socket file's mode is set. A path that starts
// with "@" names an abstract socket, which has neither file nor lock.
#include <optional>
#include <string>

#include "common/result.h"

namespace vexlo::platform {

struct UnixListenOptions {
  std::optional<unsigned> mode;        // the socket file's permission bits, when set
  bool remove_lock_on_close = false;  // the lock file goes with the listener
};

class UnixListener {
 public:
  UnixListener(UnixListener&& other) noexcept;
  UnixListener& operator=(UnixListener&& other) noexcept;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  ~UnixListener() { close(); }

  // A listening, non-blocking socket at `path`.
  static Result<UnixListener> listen(const std::string& path, const UnixListenOptions& options = {});

  const std::string& path() const { return path_; }
  // The listening socket; the caller owns it afterwards. The socket file and the lock stay
  // until close().
  int ReleaseHandle();
  // Closes the socket (unless released), removes the socket file while it is still the one
  // made here, and lets go of the lock.
  void close();

 private:
  UnixListener() = default;
  std::string path_;
  UnixListenOptions options_;
  int socket_ = -1;
  int lock_ = -1;
  unsigned long long dev_ = 0, ino_ = 0;  // identity of our socket file
};

}  // namespace vexlo::platform
