/*
 * Listening sockets for TCP and UNIX addresses. DefaultListener::Listen builds the socket, applies
 * keep-alive, the dialer's external controllers and the inbound options, binds, and records the
 * bound address. SystemListener then hands out accepted connections until Close. Impl holds the
 * asio acceptor, which owns the listening descriptor, along with the UNIX socket file and lock.
 * Close and Accept share the closed flag, so an Accept after Close fails at once.
 */
#include "transport/internet/system_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/basic_socket_acceptor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors/logging.h"
#include "common/net/socket_conn.h"
#include "platform/socket_options.h"
#include "platform/unix_listener.h"
#include "transport/internet/system_dialer.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";
constexpr int kIpProtoMptcp = 262;

// The errno text becomes the base error.
Error SysError(std::string what, int err) { return Error::New(kPkg, std::move(what)).Base(Error::New(std::strerror(err))); }

}  // namespace

struct SystemListener::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
  asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor;
  std::optional<platform::UnixListener> unix_socket;  // the socket file and its lock
  // Set by the first Close; later calls return success without touching the acceptor again.
  bool closed = false;
};

SystemListener::SystemListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying an open listener releases the socket and, for UNIX, the file lock.
SystemListener::~SystemListener() { (void)Close(); }

Status SystemListener::Close() {
  if (impl_->closed) return {};
  impl_->closed = true;
  std::error_code ec;
  impl_->acceptor.close(ec);
  // The UNIX file and lock are released even when closing the acceptor failed; that failure is
  // reported afterwards.
  if (impl_->unix_socket) impl_->unix_socket->close();
  if (ec) return Error::New(kPkg, "failed to close listener").Base(Error::New(ec.message()));
  return {};
}

asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> SystemListener::Accept(asio::any_io_executor conn_ex) {
  // The new socket is taken straight from the system, non-blocking, and registered only with
  // the io context that will serve it. (The listening socket is non-blocking: an accept with
  // nothing pending returns at once.)
  for (;;) {
    if (impl_->closed) co_return Error::New(kPkg, "use of closed network connection");
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // accept4 makes the new descriptor non-blocking and close-on-exec in the same call.
    int fd = ::accept4(impl_->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A TCP connection's peer comes with the accept and its local end is the listening
      // address unless that is a wildcard: neither costs another system call.
      if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)
        if (auto remote = common::net::DestinationFromAddr(reinterpret_cast<sockaddr*>(&peer), peer_len,
                                                           common::net::Network::TCP)) {
          std::optional<common::net::Destination> local;
          // Wildcard listeners leave local empty, since the real local address is unknown without
          // another call.
          if (local_known_) local = addr_;
          co_return std::shared_ptr<common::net::Conn>(
              std::make_shared<common::net::SocketConn>(std::move(conn_ex), fd, std::move(local), std::move(*remote)));
        }
      // UNIX peers, and TCP peers whose address cannot be converted, get a connection with no
      // addresses filled in here.
      co_return std::shared_ptr<common::net::Conn>(std::make_shared<common::net::SocketConn>(std::move(conn_ex), fd, false));
    }
    const int err = errno;
    // Interrupted calls and connections the peer dropped before acceptance are retried at once.
    if (err == EINTR || err == ECONNABORTED) continue;
    // These arise from a descriptor already closed by Close, so they get the same text as a closed
    // listener.
    if (err == EBADF || err == EINVAL) co_return Error::New(kPkg, "use of closed network connection");
    if (err != EAGAIN && err != EWOULDBLOCK) co_return Error::New(kPkg, std::strerror(err));
    // Nothing is pending, so this waits until the listening socket is readable and then loops back
    // to accept4; a wake-up with nothing to accept just leads to another wait.
    const std::error_code ec = std::get<0>(co_await impl_->acceptor.async_wait(
        asio::socket_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable)));
    // closed is checked too, so a wait that ends normally after Close still reports a closed
    // listener.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || impl_->closed)
      co_return Error::New(kPkg, "use of closed network connection");
    if (ec) co_return Error::New(kPkg, ec.message());
  }
}

Result<std::unique_ptr<SystemListener>> DefaultListener::Listen(asio::any_io_executor ex, const common::net::Destination& addr,
                                                                std::shared_ptr<const SocketConfig> sockopt) {
  auto impl = std::make_unique<SystemListener::Impl>(ex);
  common::net::Destination bound = addr;
  int fd = -1;

  if (addr.network == common::net::Network::UNIX) {
    std::string text = addr.address.Domain();
    std::string path = text;
    std::optional<mode_t> perm;
    // An optional octal permission follows the last comma: "/tmp/x.sock,0666" gives path
    // "/tmp/x.sock" and mode 0666, while ",9" fails because 9 is not octal.
    if (auto comma = text.rfind(','); comma != std::string::npos) {
      path = text.substr(0, comma);
      std::string p = text.substr(comma + 1);
      char* end = nullptr;
      errno = 0;
      unsigned long v = std::strtoul(p.c_str(), &end, 8);
      // Empty text, trailing characters, overflow or a value above 07777 are all rejected.
      if (p.empty() || *end != 0 || errno != 0 || v > 07777) return Error::New(kPkg, "failed to parse permission: " + p);
      perm = static_cast<mode_t>(v);
    }
    platform::UnixListenOptions options;
    options.mode = perm;
    options.remove_lock_on_close = true;
    auto unix_socket = platform::UnixListener::listen(path, options);
    if (!unix_socket) return Error::New(kPkg, "failed to listen on " + path).Base(unix_socket.error());
    bound = common::net::UnixDestination(common::net::DomainAddress(path));
    // The descriptor moves to the acceptor; unix_socket keeps the file and lock for Close.
    fd = unix_socket->ReleaseHandle();
    impl->unix_socket = std::move(*unix_socket);
    std::error_code ec;
    impl->acceptor.assign(asio::generic::stream_protocol(AF_UNIX, 0), fd, ec);
    if (ec) {
      ::close(fd);
      return Error::New(kPkg, "failed to open socket").Base(Error::New(ec.message()));
    }
  } else {
    auto sa = common::net::RawNetAddr(addr);
    if (!sa) return Error::New(kPkg, "invalid listening address " + addr.NetAddr());
    int family = sa->storage.ss_family;
    // Checked before any socket exists, so a bad pair opens nothing.
    if (sockopt)
      if (auto err = CheckKeepAlive(sockopt->tcp_keep_alive_idle, sockopt->tcp_keep_alive_interval)) return err;
    int protocol = sockopt && sockopt->tcp_mptcp ? kIpProtoMptcp : IPPROTO_TCP;
    fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    // Falls back to plain TCP when kIpProtoMptcp is refused.
    if (fd < 0 && protocol == kIpProtoMptcp) fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return SysError("failed to open socket", errno);
    std::error_code ec;
    impl->acceptor.assign(asio::generic::stream_protocol(family, IPPROTO_TCP), fd, ec);
    if (ec) {
      ::close(fd);
      return Error::New(kPkg, "failed to open socket").Base(Error::New(ec.message()));
    }
    // SO_REUSEADDR lets the address be bound again while old connections on it linger; its result
    // is not checked.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    // Accepted connections inherit keep-alive from the listening socket: off unless the
    // options ask for it.
    bool keep_alive = false;
    int idle = 0, interval = 0;
    // Example: idle 60 with interval 0 turns keep-alive on with idle 60 and interval 0; zero or
    // negative values for both leave it off, unlike the dialer's 45 s defaults.
    if (sockopt && (sockopt->tcp_keep_alive_idle > 0 || sockopt->tcp_keep_alive_interval > 0)) {
      keep_alive = true;
      idle = std::max(0, sockopt->tcp_keep_alive_idle);
      interval = std::max(0, sockopt->tcp_keep_alive_interval);
    }
    // An early return here leaves fd with the acceptor, which closes it when impl is destroyed.
    if (auto err = platform::SetTcpKeepAlive(fd, keep_alive, idle, interval)) return err;

    auto& dialer = DefaultSystemDialer::Instance();
    // The dialer's controllers see listening sockets too, labelled "tcp".
    if (dialer.HasControllers()) dialer.ApplyControllers("tcp", addr.NetAddr(), fd);
    if (sockopt)
      if (auto err = platform::ApplyInboundSocketOptions(fd, "tcp", *sockopt))
        common::errors::LogInfoInner({}, kPkg, err, "failed to apply socket options to incoming connection");
    // The errno of whichever call failed, bind or listen, is reported.
    if (::bind(fd, sa->get(), sa->len) != 0 || ::listen(fd, SOMAXCONN) != 0)
      return SysError("listen tcp " + addr.NetAddr(), errno);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // When port 0 was requested, getsockname gives the port actually chosen; if it fails, the
    // requested address stays.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      if (auto d = common::net::DestinationFromAddr(reinterpret_cast<sockaddr*>(&ss), len, common::net::Network::TCP)) bound = *d;
  }

  std::unique_ptr<SystemListener> l(new SystemListener(std::move(impl)));
  l->addr_ = bound;
  // Only a concrete IP is handed to accepted connections as their local end; wildcards and UNIX
  // paths are not.
  l->local_known_ = addr.network != common::net::Network::UNIX && bound.address.IsIP() &&
                    bound.address != common::net::AnyIP() && bound.address != common::net::AnyIPv6();
  return l;
}

}  // namespace vexlo::transport::internet
