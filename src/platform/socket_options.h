#pragma once
// Socket options of the engine's streams, applied the way the operating system offers them.
// The options are given as the engine's SocketConfig; this layer maps them to the platform's
// own socket options.
#include <string_view>

#include "common/result.h"
#include "transport/internet/socket_config.h"

namespace vexlo::platform {

// Options for a socket about to connect: `network` is the system network name ("tcp", "udp",
// "unix") and `address` the destination's text. Stops at the first failure.
Status ApplyOutboundSocketOptions(int fd, std::string_view network, std::string_view address,
                                  const transport::internet::SocketConfig& sockopt);
// Options for a listening socket before it binds.
Status ApplyInboundSocketOptions(int fd, std::string_view network, const transport::internet::SocketConfig& sockopt);
// TCP keep-alive: off, or on with the given idle time and probe interval in seconds.
Status SetTcpKeepAlive(int fd, bool on, int idle_seconds, int interval_seconds);
// The name of this platform as written in "customSockopt" entries ("linux", "windows").
std::string_view SockoptSystemName();

}  // namespace vexlo::platform
