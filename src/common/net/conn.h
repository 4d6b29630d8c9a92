#pragma once
// Conn: a connection as the engine's handlers see it (a stream, or a connected datagram
// socket where each read and write is one datagram). A connection lives on one io thread:
// every operation, close included, is called from that thread (the per-connection context
// dispatches its cancel hook there).
#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/closable.h"
#include "common/net/destination.h"

namespace vexlo::common::net {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Raw socket access for scatter reads, gathered writes and (later) splicing: the descriptor
// and readiness waits that honour the connection's deadlines and its close.
class SysConn {
 public:
  virtual ~SysConn() = default;
  virtual int NativeFd() const = 0;
  // Waits until the descriptor is readable/writable; fails with ClosedPipe() after close and
  // with DeadlineExceeded() when the read/write deadline passes.
  virtual asio::awaitable<Status> WaitReadable() = 0;
  virtual asio::awaitable<Status> WaitWritable() = 0;
};

class Conn : public common::buf::ByteReader, public common::buf::ByteWriter, public common::Closable {
 public:
  virtual Destination LocalAddr() const = 0;
  virtual Destination RemoteAddr() const = 0;
  // Deadlines bound every later read (write) until changed; nullopt removes them. A read or
  // write that passes its deadline fails with DeadlineExceeded().
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  // Each read returns one datagram and each write sends one. A datagram larger than the read's
  // span is dropped (and logged), never cut.
  virtual bool IsDatagram() const { return false; }
  // Non-null when the connection is a plain socket.
  virtual SysConn* AsSysConn() { return nullptr; }
};

}  // namespace vexlo::common::net
