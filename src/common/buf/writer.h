#pragma once
// Writers over connections and byte sinks.
#include <memory>
#include <mutex>
#include <vector>

#include <sys/uio.h>

#include "common/buf/io.h"
#include "common/net/conn.h"

namespace vexlo::common::buf {

// Writes all of p, adding what was written to `counter` (if any) in either case.
asio::awaitable<Status> WriteAllBytes(std::shared_ptr<ByteWriter> w, std::span<const uint8_t> p,
                                        StatCounter* counter = nullptr);

// Writes each buffer's window to w in order, releasing each after its write. On the first
// failure the unwritten rest is handed back with the error.
asio::awaitable<ReadResult> WriteMultiBufferTo(std::shared_ptr<ByteWriter> w, MultiBuffer mb);

// One write per buffer (so each buffer stays one datagram); every buffer is released, also
// those after a failure.
class SequentialWriter final : public Writer {
 public:
  explicit SequentialWriter(std::shared_ptr<ByteWriter> w) : w_(std::move(w)) {}
  asio::awaitable<Status> WriteMultiBuffer(MultiBuffer mb) override;

 private:
  std::shared_ptr<ByteWriter> w_;
};

// Stream writer: one buffer with a write-all loop; a longer list as one gathered write
// (sendmsg of every window) repeated until all bytes are out. Buffers are released after.
class BufferToBytesWriter final : public Writer {
 public:
  explicit BufferToBytesWriter(std::shared_ptr<net::Conn> c, StatCounter* counter = nullptr);
  asio::awaitable<Status> WriteMultiBuffer(MultiBuffer mb) override;
  net::Conn* conn() const { return c_.get(); }

 private:
  std::shared_ptr<net::Conn> c_;
  net::SysConn* sys_;
  StatCounter* counter_;
  std::vector<iovec> iov_;  // reused between calls
  std::vector<std::span<const uint8_t>> parts_;  // the same, for connections without a socket
};

// Releases everything; the byte form reports full success.
class NoOpWriter final : public Writer, public ByteWriter {
 public:
  asio::awaitable<Status> WriteMultiBuffer(MultiBuffer mb) override;
  asio::awaitable<IoResult> Write(std::span<const uint8_t> p) override;
  // Drains r through one reused buffer; end of stream is success.
  asio::awaitable<Status> ReadFrom(std::shared_ptr<ByteReader> r);
};

// The writer for a connection: the connection itself when it already is one; a
// SequentialWriter for datagrams or connections without a socket; else BufferToBytesWriter.
std::shared_ptr<Writer> NewWriter(std::shared_ptr<net::Conn> c);

}  // namespace vexlo::common::buf
