/*
 * Applies configured socket options to Linux sockets through setsockopt and reports failures as
 * errors that carry the strerror text. Outbound sockets get interface binding, mark, client Fast
 * Open, the shared TCP options and then the custom options. Inbound sockets get mark, listener
 * Fast Open, the shared TCP options, IPv6-only and then the custom options. Each step returns at
 * its first error, so the options after it stay unset.
 */
#include "platform/socket_options.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace vexlo::platform {

namespace {

constexpr std::string_view kPkg = "transport/internet";


// Reads errno when it is called, so it must be called right after the failing system call, before
// anything else can change errno.
Error SysError(std::string text) {
  return Error::New(kPkg, std::move(text)).Base(Error::New(std::strerror(errno)));
}

Status SetInt(int fd, int level, int opt, int value, const char* what) {
  if (setsockopt(fd, level, opt, &value, sizeof value) != 0) return SysError(what);
  return {};
}

bool IsTcp(std::string_view network) { return network == "tcp" || network == "tcp4" || network == "tcp6"; }

// Accepts only a whole decimal number with an optional leading minus sign, so "12x", "", " 5" or
// an out-of-range value each give nullopt.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

Status ApplyCustom(int fd, std::string_view network, const SocketOptions& so) {
  for (const auto& c : so.custom_sockopt) {
    // An entry with an empty system applies on every platform, and a named one applies only when
    // it equals this platform's name.
    if (!c.system.empty() && c.system != SockoptSystemName()) continue;
    // Matching is by prefix, so an entry for "tcp" also applies to "tcp4" and "tcp6", and an empty
    // network matches every socket.
    if (!network.starts_with(c.network)) continue;
    if (c.opt.empty()) return Error::New(kPkg, "No opt!");
    // This level is used when the entry names none.
    int level = 6;
    if (!c.level.empty()) {
      auto l = ParseInt(c.level);
      if (!l) return Error::New(kPkg, "invalid CustomSockopt level: " + c.level);
      level = *l;
    }
    auto opt = ParseInt(c.opt);
    if (!opt) return Error::New(kPkg, "invalid CustomSockopt opt: " + c.opt);
    if (c.type == "int") {
      auto v = ParseInt(c.value);
      if (!v) return Error::New(kPkg, "failed to set CustomSockoptInt: invalid value " + c.value);
      // The parsed value is passed as a native int of sizeof(int) bytes.
      if (setsockopt(fd, level, *opt, &*v, sizeof(int)) != 0)
        return SysError("failed to set CustomSockoptInt " + c.opt + " " + c.value);
    } else if (c.type == "str") {
      // The string's bytes are passed without a terminating NUL, with the length taken from the
      // string.
      if (setsockopt(fd, level, *opt, c.value.data(), static_cast<socklen_t>(c.value.size())) != 0)
        return SysError("failed to set CustomSockoptString " + c.opt + " " + c.value);
    } else {
      return Error::New(kPkg, "unknown CustomSockopt type:" + c.type);
    }
  }
  return {};
}

// Options shared by both directions on TCP sockets.
Status ApplyTcpCommon(int fd, const SocketOptions& so) {
  if (so.tcp_congestion.size())
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, so.tcp_congestion.data(),
                   static_cast<socklen_t>(so.tcp_congestion.size())) != 0)
      return SysError("failed to set TCP_CONGESTION");
  // Zero or negative values leave these options at the system's setting.
  if (so.tcp_window_clamp > 0)
    if (auto e = SetInt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, so.tcp_window_clamp, "failed to set TCP_WINDOW_CLAMP")) return e;
  if (so.tcp_user_timeout > 0)
    if (auto e = SetInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, so.tcp_user_timeout, "failed to set TCP_USER_TIMEOUT")) return e;
  if (so.tcp_max_seg > 0)
    if (auto e = SetInt(fd, IPPROTO_TCP, TCP_MAXSEG, so.tcp_max_seg, "failed to set TCP_MAXSEG")) return e;
  // Only the sign of the idle setting is used here: positive turns keep-alive on, negative turns
  // it off, and zero leaves it as it is.
  if (so.tcp_keep_alive_idle > 0)
    if (auto e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "failed to set SO_KEEPALIVE")) return e;
  if (so.tcp_keep_alive_idle < 0)
    if (auto e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0, "failed to unset SO_KEEPALIVE")) return e;
  return {};
}

}  // namespace

std::string_view SockoptSystemName() { return "linux"; }

// Turning keep-alive off returns before the timers are touched, and a non-positive idle or
// interval leaves the kernel's value.
Status SetTcpKeepAlive(int fd, bool on, int idle_seconds, int interval_seconds) {
  if (auto e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "failed to set SO_KEEPALIVE")) return e;
  if (!on) return {};
  if (idle_seconds > 0)
    if (auto e = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_seconds, "failed to set TCP_KEEPIDLE")) return e;
  if (interval_seconds > 0)
    if (auto e = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_seconds, "failed to set TCP_KEEPINTVL")) return e;
  return {};
}

Status ApplyOutboundSocketOptions(int fd, std::string_view network, std::string_view address, const SocketOptions& so) {
  (void)address;
  if (!so.interface.empty()) {
    // if_nametoindex returns 0 for an unknown name, and that is reported before SO_BINDTODEVICE is
    // tried.
    if (if_nametoindex(so.interface.c_str()) == 0)
      return Error::New(kPkg, "failed to find the interface").Base(Error::New(std::strerror(errno)));
    // The length covers the name's bytes without the terminating NUL.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, so.interface.data(), static_cast<socklen_t>(so.interface.size())) != 0)
      return SysError("failed to set SO_BINDTODEVICE");
  }
  // A mark of 0 means no mark is set.
  if (so.mark != 0)
    if (auto e = SetInt(fd, SOL_SOCKET, SO_MARK, so.mark, "failed to set SO_MARK")) return e;
  if (IsTcp(network)) {
    // A client enables Fast Open per connection; 0 leaves the system's choice.
    if (so.tfo != 0)
      if (auto e = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, so.tfo > 0 ? 1 : 0, "failed to set TCP_FASTOPEN_CONNECT"))
        return e;
    if (auto e = ApplyTcpCommon(fd, so)) return e;
  }
  // Custom options run last, so they can override anything set above.
  return ApplyCustom(fd, network, so);
}

Status ApplyInboundSocketOptions(int fd, std::string_view network, const SocketOptions& so) {
  if (so.mark != 0)
    if (auto e = SetInt(fd, SOL_SOCKET, SO_MARK, so.mark, "failed to set SO_MARK")) return e;
  // For tfo = 256 the listener queue holds 256 pending Fast Open requests, and a negative tfo
  // writes 0, which turns it off.
  if (IsTcp(network)) {
    // On a listener the value is the queue length of pending Fast Open requests.
    if (so.tfo != 0)
      if (auto e = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, so.tfo > 0 ? so.tfo : 0, "failed to set TCP_FASTOPEN")) return e;
    if (auto e = ApplyTcpCommon(fd, so)) return e;
  }
  // If getsockopt fails, IPV6_V6ONLY is skipped without an error.
  int domain = 0;
  socklen_t len = sizeof domain;
  // IPV6_V6ONLY is set only on AF_INET6 sockets, so IPv4 sockets are left alone even when v6only
  // is requested.
  if (so.v6only && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6)
    if (auto e = SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "failed to set IPV6_V6ONLY")) return e;
  return ApplyCustom(fd, network, so);
}

}  // namespace vexlo::platform
