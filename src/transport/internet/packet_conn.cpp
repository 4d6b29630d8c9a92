/*
 * Moves single datagrams between an unconnected socket and coroutine callers. Each function tries
 * the non-blocking system call, retries on EINTR, waits for readiness on EAGAIN and tries again,
 * and fails with the errno text on any other error. A negative descriptor, checked at the top of
 * every attempt, means the socket was closed and gives a closed-pipe error. PacketConnWrapper
 * builds Read on ReceiveFrom, remembering each sender, and Write on SendTo toward its fixed
 * destination.
 */
#include "transport/internet/packet_conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/buf/io_errors.h"

namespace vexlo::transport::internet {

PacketConnWrapper::PacketConnWrapper(asio::any_io_executor ex, int fd, common::net::Destination dest)
    : sock_(std::make_unique<common::net::SocketConn>(std::move(ex), fd, true)), dest_(std::move(dest)) {}

namespace {
constexpr std::string_view kPkg = "transport/internet";
}  // namespace

asio::awaitable<Result<Received>> ReceiveFrom(common::net::SocketConn& sock, std::span<uint8_t> p) {
  for (;;) {
    int fd = sock.NativeFd();
    if (fd < 0) co_return common::buf::ClosedPipe();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // With MSG_TRUNC, Linux returns the datagram's real length even when only part of it fit into
    // `p`, which the next line uses to spot a cut datagram.
    ssize_t n = ::recvfrom(fd, p.data(), p.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    // A longer datagram was cut by the kernel, so it is discarded and the loop waits for the next
    // one; for example, a 2000-byte datagram read into a 1500-byte span returns 2000 and is
    // dropped.
    if (n > static_cast<ssize_t>(p.size())) continue;
    if (n >= 0) {
      Received r{static_cast<size_t>(n), {}};
      // A sender address that cannot be converted leaves source default-constructed instead of
      // failing the read.
      if (auto src = common::net::DestinationFromAddr(reinterpret_cast<sockaddr*>(&ss), len, common::net::Network::UDP)) r.source = *src;
      co_return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::New(kPkg, std::strerror(errno));
    // The wait follows the socket's read deadline; its error, such as a timeout, becomes the
    // result.
    if (auto st = co_await sock.WaitReadable()) co_return st;
  }
}

asio::awaitable<Result<ReceivedPacket>> ReceivePacket(common::net::SocketConn& sock) {
  // The part of a datagram beyond a standard buffer lands in spill space of this thread; it
  // is copied out before the next suspension, so the space is never shared.
  constexpr size_t kMaxDatagram = 65536;
  // Together with a standard buffer of kSize bytes, the spill space covers 65536 bytes, more than
  // any UDP payload.
  thread_local std::vector<uint8_t> spill(kMaxDatagram - common::buf::kSize);
  auto b = common::buf::Buffer::New();
  for (;;) {
    int fd = sock.NativeFd();
    if (fd < 0) co_return common::buf::ClosedPipe();
    sockaddr_storage ss{};
    auto head = b->tail();
    // The kernel fills the buffer's free tail first and continues into spill only when the
    // datagram is larger than the tail.
    iovec iov[2] = {{head.data(), head.size()}, {spill.data(), spill.size()}};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n >= 0) {
      if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any UDP datagram: dropped
      ReceivedPacket r;
      // Example with a 2048-byte tail: a 1200-byte datagram is committed in place, while a
      // 3000-byte one is copied into a new 3000-byte buffer from the whole tail plus the first 952
      // spill bytes.
      if (static_cast<size_t>(n) <= head.size()) {
        b->commit(static_cast<int32_t>(n));
        r.payload = std::move(b);
      } else {
        r.payload = common::buf::Buffer::NewWithSize(static_cast<size_t>(n));
        r.payload->Write(std::span<const uint8_t>(head.data(), head.size()));
        r.payload->Write(std::span<const uint8_t>(spill.data(), static_cast<size_t>(n) - head.size()));
      }
      // After recvmsg, msg_namelen holds the actual length of the sender's address.
      if (auto src = common::net::DestinationFromAddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen, common::net::Network::UDP))
        r.source = *src;
      co_return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::New(kPkg, std::strerror(errno));
    if (auto st = co_await sock.WaitReadable()) co_return st;
  }
}

asio::awaitable<common::buf::IoResult> SendTo(common::net::SocketConn& sock, std::span<const uint8_t> p,
                                              const common::net::Destination& dest) {
  auto sa = common::net::RawNetAddr(dest);
  if (!sa) co_return common::buf::IoResult{0, Error::New(kPkg, "invalid address " + dest.NetAddr())};
  for (;;) {
    int fd = sock.NativeFd();
    if (fd < 0) co_return common::buf::IoResult{0, common::buf::ClosedPipe()};
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; the failure comes back through errno
    // instead.
    ssize_t n = ::sendto(fd, p.data(), p.size(), MSG_NOSIGNAL, sa->get(), sa->len);
    if (n >= 0) co_return common::buf::IoResult{static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return common::buf::IoResult{0, Error::New(kPkg, std::strerror(errno))};
    if (auto st = co_await sock.WaitWritable()) co_return common::buf::IoResult{0, st};
  }
}

asio::awaitable<common::buf::IoResult> PacketConnWrapper::Read(std::span<uint8_t> p) {
  auto r = co_await ReceiveFrom(*sock_, p);
  if (!r) co_return common::buf::IoResult{0, r.error()};
  // Only a successful read updates last_source_; after a failed read it still names the previous
  // sender.
  last_source_ = r->source;
  co_return common::buf::IoResult{r->n, {}};
}

asio::awaitable<common::buf::IoResult> PacketConnWrapper::Write(std::span<const uint8_t> p) {
  co_return co_await SendTo(*sock_, p, dest_);
}

}  // namespace vexlo::transport::internet
