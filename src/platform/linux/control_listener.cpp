#include "platform/control_listener.h"

namespace vexlo::platform {

Result<UnixListener> ListenControlChannel(const std::string& path) {
  UnixListenOptions options;
  // Every local user may connect, read and write; the owner is the service's account.
  options.mode = 0666;
  return UnixListener::listen(path, options);
}

}  // namespace vexlo::platform
