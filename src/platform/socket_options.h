#pragma once
// Socket options of the engine's streams, applied the way the operating system offers them.
// The engine's stream settings carry these options; this layer maps them to the platform's
// own socket options.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexlo::platform {

enum class TProxyMode : int32_t { Off = 0, TProxy = 1, Redirect = 2 };

// One "customSockopt" entry, as written in the document.
struct CustomSockopt {
  std::string system, network, level, opt, value, type;
};

struct SocketOptions {
  int32_t mark = 0;
  int32_t tfo = 0;  // 0 = system default, negative = off, positive = on
  TProxyMode tproxy = TProxyMode::Off;
  bool receive_original_dest_address = false;
  int32_t tcp_keep_alive_interval = 0;  // 0 = default, negative = off
  int32_t tcp_keep_alive_idle = 0;      // 0 = default, negative = off
  std::string tcp_congestion;
  std::string interface;
  bool v6only = false;
  int32_t tcp_window_clamp = 0;
  int32_t tcp_user_timeout = 0;
  int32_t tcp_max_seg = 0;
  bool tcp_mptcp = false;
  std::vector<CustomSockopt> custom_sockopt;
};

// Options for a socket about to connect: `network` is the system network name ("tcp", "udp",
// "unix") and `address` the destination's text. Stops at the first failure.
Status ApplyOutboundSocketOptions(int fd, std::string_view network, std::string_view address,
                                  const SocketOptions& sockopt);
// Options for a listening socket before it binds.
Status ApplyInboundSocketOptions(int fd, std::string_view network, const SocketOptions& sockopt);
// TCP keep-alive: off, or on with the given idle time and probe interval in seconds.
Status SetTcpKeepAlive(int fd, bool on, int idle_seconds, int interval_seconds);
// The name of this platform as written in "customSockopt" entries ("linux", "windows").
std::string_view SockoptSystemName();

}  // namespace vexlo::platform
