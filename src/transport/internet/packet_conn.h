#pragma once
// PacketConnWrapper: an unconnected datagram socket that looks like a connection. A read
// receives one datagram from anyone; a write sends one datagram to `Dest`.
#include <memory>

#include <asio/any_io_executor.hpp>

#include "common/buf/buffer.h"
#include "common/net/conn.h"
#include "common/net/socket_conn.h"

namespace vexlo::transport::internet {

// One datagram from an unconnected socket: its length and sender. Waits with the socket's
// read deadline; a datagram larger than `p` is dropped, never cut.
struct Received {
  size_t n = 0;
  common::net::Destination source;
};
asio::awaitable<Result<Received>> ReceiveFrom(common::net::SocketConn& sock, std::span<uint8_t> p);
// One datagram of any size (up to 65535 bytes) in a pooled buffer: a standard buffer when it
// fits one, else a pooled buffer of its own size. No storage is set aside per datagram for
// the largest size.
struct ReceivedPacket {
  common::buf::BufferPtr payload;
  common::net::Destination source;
};
asio::awaitable<Result<ReceivedPacket>> ReceivePacket(common::net::SocketConn& sock);
// Sends one datagram to `dest`.
asio::awaitable<common::buf::IoResult> SendTo(common::net::SocketConn& sock, std::span<const uint8_t> p,
                                              const common::net::Destination& dest);

class PacketConnWrapper final : public common::net::Conn {
 public:
  // Takes ownership of the bound, unconnected datagram socket `fd`.
  PacketConnWrapper(asio::any_io_executor ex, int fd, common::net::Destination dest);

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override;
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override;
  Status Close() override { return sock_->Close(); }
  common::net::Destination LocalAddr() const override { return sock_->LocalAddr(); }
  common::net::Destination RemoteAddr() const override { return dest_; }
  void SetReadDeadline(common::net::Deadline d) override { sock_->SetReadDeadline(d); }
  void SetWriteDeadline(common::net::Deadline d) override { sock_->SetWriteDeadline(d); }
  bool IsDatagram() const override { return true; }

  const common::net::Destination& Dest() const { return dest_; }
  // The sender of the datagram last read.
  const common::net::Destination& LastSource() const { return last_source_; }
  // The socket itself, for datagrams to other destinations (SendTo).
  common::net::SocketConn& Socket() { return *sock_; }

 private:
  std::unique_ptr<common::net::SocketConn> sock_;
  common::net::Destination dest_;
  common::net::Destination last_source_;
};

}  // namespace vexlo::transport::internet
