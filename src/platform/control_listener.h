#pragma once
// The listening end of the control channel.
//
// Access: the service's own account has full access and every local user may connect, read
// and write. First instance wins: creating a listener on an endpoint that a live process
// serves fails; a stale endpoint left by an ended process is replaced. The endpoint goes with
// the listener.
#include <string>

#include "common/result.h"
#include "platform/unix_listener.h"

namespace vexlo::platform {

Result<UnixListener> ListenControlChannel(const std::string& path);

}  // namespace vexlo::platform
