#pragma once
// The listening end of the control channel.
//
// Access: the service's own account has full access and every local user may connect, read
// and write. First instance wins: creating a listener on an endpoint that a live process
// serves fails; a stale endpoint left by an ended process is replaced.
#include <string>

#include "common/result.h"

namespace vexlo::platform {

class ControlListener {
 public:
  ControlListener(ControlListener&& other) noexcept;
  ControlListener& operator=(ControlListener&& other) noexcept;
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;
  // Stops listening and removes the endpoint.
  ~ControlListener();

  static Result<ControlListener> listen(const std::string& path);

  const std::string& path() const { return path_; }
  // The listening handle (a listening stream socket on Linux), for the server's event loop.
  // The caller owns it afterwards; the endpoint is still removed when this object goes.
  int release_handle();

 private:
  ControlListener() = default;
  void reset();
  std::string path_;
  int socket_ = -1;
  int lock_ = -1;
  unsigned long long dev_ = 0, ino_ = 0;  // identity of our socket file
};

}  // namespace vexlo::platform
