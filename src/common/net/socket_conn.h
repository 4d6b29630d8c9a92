#pragma once
// SocketConn: a Conn over a connected stream or datagram socket descriptor. Reads and writes
// try the system call first and wait for readiness only when it would block.
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/generic/stream_protocol.hpp>

#include "common/net/conn.h"

namespace vexlo::common::net {

class SocketConn final : public Conn, public SysConn {
 public:
  // Takes ownership of `fd` (made non-blocking here). A datagram socket must be connected.
  SocketConn(asio::any_io_executor ex, int fd, bool datagram);
  // Takes over a connected stream socket as it stands, on the executor it already uses.
  explicit SocketConn(asio::generic::stream_protocol::socket sock);
  // Takes ownership of a stream socket fresh from accept4 (already non-blocking, held by
  // nothing else) with the peer address accept4 gave and, when the listener's own address
  // tells it, the local one: no system call here, none later for the addresses.
  SocketConn(asio::any_io_executor ex, int fd, std::optional<Destination> local, Destination remote);
  ~SocketConn() override;

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override;
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override;
  Status Close() override;
  Destination LocalAddr() const override;
  Destination RemoteAddr() const override;
  void SetReadDeadline(Deadline d) override { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) override { write_deadline_ = d; }
  bool IsDatagram() const override { return datagram_; }
  SysConn* AsSysConn() override { return this; }

  int NativeFd() const override;
  asio::awaitable<Status> WaitReadable() override;
  asio::awaitable<Status> WaitWritable() override;

  // Half-close of the sending direction (stream sockets).
  Status ShutdownWrite();

  // For a stream socket whose descriptor this process created non-blocking and shares with
  // nothing (no dup): asio then neither switches its mode again before a wait nor unregisters
  // it from the reactor separately before closing it (closing does that).
  static void AdoptFresh(asio::generic::stream_protocol::socket& sock);

 private:
  asio::awaitable<Status> wait(bool readable);
  asio::awaitable<Status> WaitPlain(bool readable);
  asio::awaitable<Status> WaitUntil(bool readable);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool datagram_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

}  // namespace vexlo::common::net
