/*
 * Drives a connected socket descriptor from coroutines through asio. Each read or write first
 * makes the non-blocking system call and awaits readiness only when the call would block, racing a
 * steady timer when a deadline is set. Close marks the connection closed before closing the
 * socket, so a wait it aborts reports a closed pipe. Deadlines are checked before every attempt.
 * The local and remote addresses are asked of the system at most once, unless the accept path
 * supplied them.
 */
#include "common/net/socket_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/io_errors.h"
#include "common/errors/logging.h"

namespace vexlo::common::net {

using common::buf::IoResult;
using asio::experimental::as_tuple;

namespace {
Error SysError(int err) { return Error::New("common/net", std::strerror(err)); }

// Reaches the descriptor state asio keeps for a socket (its mode and duplicate flags).
struct SocketAccess : asio::generic::stream_protocol::socket {
  // Naming the protected member through the derived class makes the member pointer legal, and
  // applying it to a plain socket reaches that socket's state.
  static auto& State(asio::generic::stream_protocol::socket& s) {
    constexpr auto impl = &SocketAccess::impl_;
    return (s.*impl).get_implementation().state_;
  }
};
}  // namespace

void SocketConn::AdoptFresh(asio::generic::stream_protocol::socket& sock) {
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketAccess::State(sock);
  // Sets asio's non-blocking bit, so its first wait makes no mode-switching call, and clears the
  // possible-duplicate bit. Nothing here checks the descriptor, so the caller must meet the
  // header's conditions.
  state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
}

struct SocketConn::Impl {
  // Any connected socket; only its descriptor, readiness waits and closing are used, so the
  // protocol it is labelled with does not matter.
  asio::generic::stream_protocol::socket sock;
  bool closed = false;
  bool write_shut = false;
  // The addresses do not change once connected: each is asked of the system once.
  std::optional<Destination> local, remote;
  // On a failed assign the descriptor is closed here, since ownership was taken, and the
  // connection starts closed, so later calls report a closed pipe.
  Impl(asio::any_io_executor ex, int fd) : sock(std::move(ex)) {
    asio::error_code ec;
    // AF_INET is only a label for the generic protocol; other families are assigned the same way.
    sock.assign(asio::generic::stream_protocol(AF_INET, 0), fd, ec);
    if (ec) {
      ::close(fd);
      closed = true;
    }
  }
  explicit Impl(asio::generic::stream_protocol::socket s) : sock(std::move(s)) {}
};

SocketConn::SocketConn(asio::any_io_executor ex, int fd, bool datagram)
    : impl_(std::make_unique<Impl>(std::move(ex), fd)), datagram_(datagram) {
  // Through asio, so that it knows and does not switch the mode again on the first wait.
  asio::error_code ec;
  impl_->sock.non_blocking(true, ec);
}

SocketConn::SocketConn(asio::generic::stream_protocol::socket sock)
    : impl_(std::make_unique<Impl>(std::move(sock))), datagram_(false) {
  asio::error_code ec;
  if (!impl_->sock.non_blocking()) impl_->sock.non_blocking(true, ec);
}

SocketConn::SocketConn(asio::any_io_executor ex, int fd, std::optional<Destination> local, Destination remote)
    : impl_(std::make_unique<Impl>(std::move(ex), fd)), datagram_(false) {
  // Skipped after a failed assign, when there is no open socket state to adjust.
  if (!impl_->closed) AdoptFresh(impl_->sock);
  impl_->local = std::move(local);
  impl_->remote = std::move(remote);
}

SocketConn::~SocketConn() { Close(); }

// -1 once closed, so a caller never uses a number the system may have reused.
int SocketConn::NativeFd() const { return impl_->closed ? -1 : impl_->sock.native_handle(); }

Status SocketConn::Close() {
  if (impl_->closed) return {};
  // Set before closing the socket, so waits woken by the close see it and report a closed pipe.
  impl_->closed = true;
  asio::error_code ec;
  impl_->sock.close(ec);  // pending waits complete with operation_aborted
  return {};
}

Status SocketConn::ShutdownWrite() {
  if (impl_->closed) return common::buf::ClosedPipe();
  if (impl_->write_shut) return {};
  if (::shutdown(impl_->sock.native_handle(), SHUT_WR) != 0) return SysError(errno);
  impl_->write_shut = true;
  return {};
}

asio::awaitable<Status> SocketConn::wait(bool readable) {
  // Not a coroutine itself: a wait without a deadline (every idle connection's) needs no timer
  // and gets a frame without one.
  if (readable ? read_deadline_ : write_deadline_) return WaitUntil(readable);
  return WaitPlain(readable);
}

asio::awaitable<Status> SocketConn::WaitPlain(bool readable) {
  if (impl_->closed) co_return common::buf::ClosedPipe();
  const auto type = readable ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  std::tuple<asio::error_code> r = co_await impl_->sock.async_wait(type, as_tuple(asio::use_awaitable));
  const asio::error_code ec = std::get<0>(r);
  // Checked before the error code: a Close during the wait aborts it, and that abort is reported
  // as a closed pipe.
  if (impl_->closed) co_return common::buf::ClosedPipe();
  if (ec) co_return SysError(ec.value());
  co_return Status{};
}

asio::awaitable<Status> SocketConn::WaitUntil(bool readable) {
  using namespace asio::experimental::awaitable_operators;
  if (impl_->closed) co_return common::buf::ClosedPipe();
  auto type = readable ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  const Deadline& dl = readable ? read_deadline_ : write_deadline_;
  // Read again here because a setter may have cleared the deadline after `wait` chose this path.
  if (!dl) co_return co_await WaitPlain(readable);  // the deadline was lifted meanwhile
  if (std::chrono::steady_clock::now() >= *dl) co_return common::buf::DeadlineExceeded();
  asio::steady_timer timer(impl_->sock.get_executor(), *dl);
  // Whichever wait finishes first wins and the other is cancelled; the variant's index tells which
  // finished.
  auto which = co_await (impl_->sock.async_wait(type, as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(as_tuple(asio::use_awaitable)));
  if (which.index() == 1) co_return impl_->closed ? common::buf::ClosedPipe() : common::buf::DeadlineExceeded();
  asio::error_code ec = std::get<0>(std::get<0>(which));
  if (impl_->closed) co_return common::buf::ClosedPipe();
  if (ec) co_return SysError(ec.value());
  co_return Status{};
}

asio::awaitable<Status> SocketConn::WaitReadable() { return wait(true); }
asio::awaitable<Status> SocketConn::WaitWritable() { return wait(false); }

asio::awaitable<IoResult> SocketConn::Read(std::span<uint8_t> p) {
  for (;;) {
    if (impl_->closed) co_return IoResult{0, common::buf::ClosedPipe()};
    if (read_deadline_ && std::chrono::steady_clock::now() >= *read_deadline_)
      co_return IoResult{0, common::buf::DeadlineExceeded()};
    // MSG_TRUNC: a datagram's real length, so one that did not fit is noticed, not cut.
    ssize_t n = ::recv(impl_->sock.native_handle(), p.data(), p.size(), datagram_ ? MSG_TRUNC : 0);
    // Such a datagram is logged and skipped, and the loop reads the next one, so a cut datagram is
    // never returned.
    if (datagram_ && n > static_cast<ssize_t>(p.size())) {
      errors::LogWarning(common::ValueContext(), "common/net", "dropped a datagram of ", n, " bytes (room for ", p.size(), ")");
      continue;
    }
    // Zero is data rather than end of stream for a datagram (an empty one) or for an empty buffer.
    if (n > 0 || (n == 0 && (datagram_ || p.empty()))) co_return IoResult{static_cast<size_t>(n), {}};
    if (n == 0) co_return IoResult{0, common::buf::eof()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult{0, SysError(errno)};
    // The loop then checks closing and the deadline again before retrying the call.
    Status st = co_await wait(true);
    if (st) co_return IoResult{0, st};
  }
}

asio::awaitable<IoResult> SocketConn::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  for (;;) {
    if (impl_->closed) co_return IoResult{done, common::buf::ClosedPipe()};
    if (write_deadline_ && std::chrono::steady_clock::now() >= *write_deadline_)
      co_return IoResult{done, common::buf::DeadlineExceeded()};
    // MSG_NOSIGNAL turns a write to a reset peer into an EPIPE error instead of a SIGPIPE signal.
    ssize_t n = ::send(impl_->sock.native_handle(), p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // A datagram goes out in one call, so the first success returns; a stream loops until all of
      // `p` is sent, e.g. 10000 bytes as 6000 then 4000.
      if (done == p.size() || datagram_) co_return IoResult{done, {}};
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult{done, SysError(errno)};
    Status st = co_await wait(false);
    // Bytes already sent are reported with the error.
    if (st) co_return IoResult{done, st};
  }
}

namespace {
// A failed call, or an address DestinationFromAddr cannot convert, gives an empty address with
// port 0.
Destination SockName(int fd, bool peer, bool datagram) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  int r = peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len);
  Network n = datagram ? Network::UDP : Network::TCP;
  if (r == 0)
    if (auto d = DestinationFromAddr(sa, len, n)) return *d;
  return Destination{Address(), 0, n};
}
}  // namespace

Destination SocketConn::LocalAddr() const {
  // Cached in Impl on first call; the const method can change it because Impl is reached through a
  // pointer.
  if (!impl_->local) impl_->local = SockName(impl_->sock.native_handle(), false, datagram_);
  return *impl_->local;
}
Destination SocketConn::RemoteAddr() const {
  if (!impl_->remote) impl_->remote = SockName(impl_->sock.native_handle(), true, datagram_);
  return *impl_->remote;
}

}  // namespace vexlo::common::net
