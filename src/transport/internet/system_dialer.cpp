/*
 * Opens outgoing sockets for the transports. Dial chooses by network. UDP goes through DialPacket,
 * whose asio socket is then released to a raw descriptor and wrapped as a connection. Everything
 * else goes through DialStream, which resolves a domain and then tries each address with a fresh
 * non-blocking socket under one shared deadline. Every new socket passes through control, which
 * runs the registered controllers and then the stream's socket options, logging failures without
 * stopping the dial.
 */
#include "transport/internet/system_dialer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include <unistd.h>

#include "common/errors/logging.h"
#include "common/net/socket_conn.h"
#include "common/net/system_resolver.h"
#include "transport/internet/packet_conn.h"
#include "platform/socket_options.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";
constexpr int kIpProtoMptcp = 262;

// The package message, with the system error text as its base.
Error AsioError(const std::string& what, const std::error_code& ec) {
  return Error::New(kPkg, what).Base(Error::New(ec.message()));
}

asio::generic::stream_protocol::endpoint ToEndpoint(const common::net::SockAddr& sa) {
  return asio::generic::stream_protocol::endpoint(sa.get(), sa.len, SOCK_STREAM);
}

// Only the IPv4 wildcard matches; an IPv6 wildcard source is bound like any other address.
bool IsAny(const common::net::Address& a) { return a.IsIPv4() && a == common::net::AnyIP(); }

}  // namespace

// Examples: idle -1 with interval -1 passes and turns keep-alive off; idle -1 with interval 30
// fails; interval 40000 fails on range; zeros always pass.
Status CheckKeepAlive(int32_t idle, int32_t interval) {
  if ((idle < 0 && interval > 0) || (idle > 0 && interval < 0) || idle > kMaxKeepAliveSeconds ||
      interval > kMaxKeepAliveSeconds)
    return Error::New(kPkg, "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: " + std::to_string(idle) + " " +
                                std::to_string(interval));
  return {};
}

DefaultSystemDialer& DefaultSystemDialer::Instance() {
  static DefaultSystemDialer d;
  return d;
}

// Each controller runs even when an earlier one failed.
void DefaultSystemDialer::ApplyControllers(std::string_view network, std::string_view address, int fd) const {
  for (const auto& c : controllers_)
    if (auto err = c(network, address, fd)) common::errors::LogInfoInner({}, kPkg, err, "failed to apply external controller");
}

// Controllers run before the engine's options, and the result is success in every case, so callers
// may drop it.
Status DefaultSystemDialer::control(std::string_view network, std::string_view address, int fd,
                                    const SocketConfig* sockopt) const {
  // Failures are logged and do not stop the connection attempt.
  ApplyControllers(network, address, fd);
  if (sockopt)
    if (auto err = platform::ApplyOutboundSocketOptions(fd, network, address, *sockopt))
      common::errors::LogInfoInner({}, kPkg, err, "failed to apply socket options");
  return {};
}

asio::awaitable<Result<StreamSocket>> DefaultSystemDialer::DialStream(common::net::Destination dest,
                                                                      std::optional<common::net::Address> source,
                                                                      std::shared_ptr<const SocketConfig> sockopt,
                                                                      std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // With this off, cancellation makes the pending waits end with operation_aborted instead of
  // throwing, and the connect loop turns that into a returned error.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  const std::string network(common::net::SystemString(dest.network));
  if (dest.network != common::net::Network::TCP && dest.network != common::net::Network::UNIX)
    co_return Error::New(kPkg, "cannot open a stream to " + dest.String());

  // Example: idle 30 with interval 0 gives idle 30 and interval 45; a negative pair turns
  // keep-alive off altogether.
  int idle = kDefaultKeepAliveSeconds, interval = kDefaultKeepAliveSeconds;
  bool keep_alive = true;
  if (sockopt) {
    if (auto e = CheckKeepAlive(sockopt->tcp_keep_alive_idle, sockopt->tcp_keep_alive_interval)) co_return e;
    if (sockopt->tcp_keep_alive_idle < 0 || sockopt->tcp_keep_alive_interval < 0) keep_alive = false;
    if (sockopt->tcp_keep_alive_idle > 0) idle = sockopt->tcp_keep_alive_idle;
    if (sockopt->tcp_keep_alive_interval > 0) interval = sockopt->tcp_keep_alive_interval;
  }

  // The addresses to try, in order.
  std::vector<common::net::SockAddr> targets;
  // IP and UNIX destinations need no lookup and give exactly one target.
  if (dest.network == common::net::Network::UNIX || dest.address.IsIP()) {
    auto sa = common::net::RawNetAddr(dest);
    if (!sa) co_return Error::New(kPkg, "invalid address " + dest.NetAddr());
    targets.push_back(*sa);
  } else {
    auto ips = co_await common::net::SystemLookupIp(dest.address.Domain(), true, true);
    if (!ips) co_return Error::New(kPkg, "dial tcp " + dest.NetAddr()).Base(ips.error());
    // Every resolved address becomes a TCP target on the destination's port, in the resolver's
    // order.
    for (const auto& ip : *ips) targets.push_back(*common::net::RawNetAddr(common::net::TCPDestination(ip, dest.port)));
  }

  // One timer for the whole call: the 16 s default covers all addresses together, not each one.
  asio::steady_timer deadline(ex);
  deadline.expires_after(timeout);
  Error last;
  for (const auto& target : targets) {
    int family = target.storage.ss_family;
    int protocol = family == AF_UNIX ? 0 : (sockopt && sockopt->tcp_mptcp ? kIpProtoMptcp : IPPROTO_TCP);
    // Created non-blocking and owned by this socket alone: asio needs no mode switch before
    // its waits and no separate unregistering before the close.
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    // When a socket with kIpProtoMptcp cannot be created, plain TCP is tried, and protocol is
    // updated so the asio protocol given to assign matches the socket.
    if (fd < 0 && protocol == kIpProtoMptcp) fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol = IPPROTO_TCP);
    if (fd < 0) co_return AsioError("failed to open socket", std::error_code(errno, asio::error::get_system_category()));
    StreamSocket sock(ex);
    std::error_code ec;
    sock.assign(asio::generic::stream_protocol(family, protocol), fd, ec);
    // assign failed, so sock does not own fd, and it must be closed here.
    if (ec) {
      ::close(fd);
      co_return AsioError("failed to open socket", ec);
    }
    common::net::SocketConn::AdoptFresh(sock);

    if (family != AF_UNIX) {
      // The source is bound only when its family matches this target's, with port 0 so the system
      // picks the port; otherwise the target is dialled from any address.
      if (source && !IsAny(*source) && source->IsIP()) {
        auto local = common::net::RawNetAddr(common::net::TCPDestination(*source, 0));
        if (local && local->storage.ss_family == family) {
          sock.bind(ToEndpoint(*local), ec);
          if (ec) co_return AsioError("failed to bind source address " + source->String(), ec);
        }
      }
      // TCP only; a failure here ends the whole dial instead of moving to the next address.
      if (auto e = platform::SetTcpKeepAlive(sock.native_handle(), keep_alive, idle, interval)) co_return e;
    }
    if (!controllers_.empty() || sockopt) {
      // Option failures are not fatal to the connection attempt.
      (void)control(network, dest.NetAddr(), sock.native_handle(), sockopt.get());
    }

    // The connect itself, then one wait for writability and the outcome from SO_ERROR.
    std::error_code cec;
    // A non-blocking connect normally fails with EINPROGRESS; an immediate success leaves cec
    // empty.
    if (::connect(sock.native_handle(), target.get(), target.len) != 0) {
      if (errno == EINPROGRESS || errno == EINTR) {
        // Whichever wait finishes first decides; the || operator cancels the other one.
        auto r = co_await (sock.async_wait(asio::socket_base::wait_write, asio::experimental::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        // A time-out returns at once, so no later address is tried.
        if (r.index() == 1) co_return Error::New(kPkg, "dial " + network + " " + dest.NetAddr() + ": i/o timeout");
        cec = std::get<0>(std::get<0>(r));
        if (!cec) {
          int so_error = 0;
          socklen_t len = sizeof so_error;
          // Writability only shows that the attempt ended; SO_ERROR holds its outcome, for example
          // ECONNREFUSED from a closed port.
          if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
          if (so_error != 0) cec = std::error_code(so_error, asio::error::get_system_category());
        }
      } else {
        cec = std::error_code(errno, asio::error::get_system_category());
      }
    }
    if (!cec) co_return std::move(sock);
    // Other failures move on to the next address and keep this error to return if every address
    // fails.
    last = AsioError("dial " + network + " " + dest.NetAddr(), cec);
    // Aborted means the dial itself was cancelled, so no further address is tried.
    if (cec == asio::error::operation_aborted) break;
  }
  co_return last;
}

asio::awaitable<Result<PacketSocket>> DefaultSystemDialer::DialPacket(common::net::Destination dest,
                                                                      std::optional<common::net::Address> source,
                                                                      std::shared_ptr<const SocketConfig> sockopt) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  if (dest.network != common::net::Network::UDP) co_return Error::New(kPkg, "cannot open a datagram socket to " + dest.String());
  common::net::Destination resolved = dest;
  if (dest.address.IsDomain()) {
    auto ips = co_await common::net::SystemLookupIp(dest.address.Domain(), true, true);
    if (!ips) co_return Error::New(kPkg, "dial udp " + dest.NetAddr()).Base(ips.error());
    // Only the first resolved address is used for datagrams.
    resolved.address = ips->front();
  }
  bool ipv6 = resolved.address.IsIPv6();
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) co_return AsioError("failed to open socket", ec);
  // Controller and option failures are logged inside control, so its result is dropped.
  if (!controllers_.empty() || sockopt) (void)control("udp", resolved.NetAddr(), sock.native_handle(), sockopt.get());

  // Both a bind address and a non-zero port are needed. Either one alone leaves the socket
  // unconnected, bound to the source or the wildcard.
  bool connect = sockopt && !sockopt->bind_address.empty() && sockopt->bind_port != 0;
  common::net::Destination local = common::net::UDPDestination(ipv6 ? common::net::AnyIPv6() : common::net::AnyIP(), 0);
  if (connect) {
    auto a = common::net::IPAddress(sockopt->bind_address);
    auto p = common::net::PortFromInt(sockopt->bind_port);
    if (!a || !p) co_return Error::New(kPkg, "invalid bind address for " + dest.String());
    local = common::net::UDPDestination(*a, *p);
  } else if (source && source->IsIP() && !IsAny(*source) && source->IsIPv6() == ipv6) {
    local = common::net::UDPDestination(*source, 0);
  }
  // Port 0 lets the system choose the local port.
  auto lsa = *common::net::RawNetAddr(local);
  if (::bind(sock.native_handle(), lsa.get(), lsa.len) != 0)
    co_return Error::New(kPkg, "failed to bind " + local.NetAddr()).Base(Error::New(std::strerror(errno)));
  if (connect) {
    auto rsa = *common::net::RawNetAddr(resolved);
    // Connecting fixes the peer, so the socket then exchanges datagrams only with the resolved
    // address.
    if (::connect(sock.native_handle(), rsa.get(), rsa.len) != 0)
      co_return Error::New(kPkg, "dial udp " + resolved.NetAddr()).Base(Error::New(std::strerror(errno)));
  }
  // dest holds the resolved address, not the domain the caller asked for.
  co_return PacketSocket{std::move(sock), resolved, connect};
}

asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DefaultSystemDialer::Dial(std::optional<common::net::Address> source,
                                                                             common::net::Destination dest,
                                                                             std::shared_ptr<const SocketConfig> sockopt) {
  auto ex = co_await asio::this_coro::executor;
  common::errors::LogDebug({}, kPkg, "dialing to ", dest.String());
  if (dest.network == common::net::Network::UDP) {
    auto p = co_await DialPacket(dest, source, std::move(sockopt));
    if (!p) co_return p.error();
    std::error_code ec;
    // release takes the descriptor out of asio, so the asio socket no longer closes it and the
    // connection built below owns it on executor ex.
    int fd = p->socket.release(ec);
    if (ec) co_return AsioError("failed to take over socket", ec);
    if (p->connected) co_return std::shared_ptr<common::net::Conn>(std::make_shared<common::net::SocketConn>(ex, fd, true));
    // The unconnected socket is wrapped together with the resolved destination it sends to.
    co_return std::shared_ptr<common::net::Conn>(std::make_shared<PacketConnWrapper>(ex, fd, p->dest));
  }
  auto s = co_await DialStream(dest, source, std::move(sockopt));
  if (!s) co_return s.error();
  co_return std::shared_ptr<common::net::Conn>(std::make_shared<common::net::SocketConn>(std::move(*s)));
}

}  // namespace vexlo::transport::internet
