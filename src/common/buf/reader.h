#pragma once
// Readers over connections and byte sources.
#include <memory>

#include "common/buf/io.h"
#include "common/net/conn.h"

namespace vexlo::common::buf {

// One read into one standard buffer. No bytes: the buffer is released and only the error
// is returned.
asio::awaitable<ReadResult> ReadBuffer(std::shared_ptr<ByteReader> r);

// Reads exactly n more bytes into b's free space; end + n beyond the capacity reads nothing and
// is the error "out of bound: " + (end + n). A short source is UnexpectedEof() (eof() when
// nothing at all was read).
asio::awaitable<Status> ReadFullFrom(std::shared_ptr<ByteReader> r, Buffer* b, int32_t n);

// Reads r to its end into a list of standard buffers; end of stream counts as success.
asio::awaitable<ReadResult> ReadFrom(std::shared_ptr<ByteReader> r);
// read_from, then one contiguous array.
asio::awaitable<Result<std::vector<uint8_t>>> ReadAllToBytes(std::shared_ptr<ByteReader> r);

// One read into one standard buffer, then more while the source says bytes are ready (up to
// 32 buffers), so what has arrived together leaves together.
class SingleReader final : public Reader {
 public:
  explicit SingleReader(std::shared_ptr<ByteReader> r) : r_(std::move(r)) {}
  asio::awaitable<ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<ByteReader> r_;
};

// One datagram per call. A datagram up to 64 KiB is carried whole (in a larger pooled buffer
// when it exceeds 8192 bytes); a bigger one is dropped with a log entry. A source that keeps
// returning empty reads fails after 64 attempts.
class PacketReader final : public Reader {
 public:
  explicit PacketReader(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  asio::awaitable<ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<net::Conn> c_;
};

// Scatter reads into 1 to 32 buffers (up to 256 KiB) with one readv: the count adapts to how much each read
// brought (doubling after a full read, shrinking to what was filled).
class ReadVReader final : public Reader {
 public:
  explicit ReadVReader(std::shared_ptr<net::Conn> c, StatCounter* counter = nullptr);
  asio::awaitable<ReadResult> ReadMultiBuffer() override;
  net::Conn* conn() const { return c_.get(); }
  int AllocationCount() const { return current_; }

 private:
  asio::awaitable<ReadResult> ReadOne();
  asio::awaitable<ReadResult> ReadScatter();
  std::shared_ptr<net::Conn> c_;
  net::SysConn* sys_;
  StatCounter* counter_;
  int current_ = 1;
};

// Whether scatter reading is on: fenk.buf.readv unset, "auto" or "enable".
bool ReadvEnabled();

// The reader for a connection: the connection itself when it already is one; a PacketReader
// for datagrams; a ReadVReader for plain sockets when scatter reading is on; else a
// SingleReader.
std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Conn> c);

}  // namespace vexlo::common::buf
