#pragma once
// The reader and writer contracts that all traffic moves through. Operations are coroutines on
// the calling task's io thread (see README.md for the runtime model).
#include <chrono>
#include <cstddef>
#include <span>

#include <asio/awaitable.hpp>

#include "common/buf/multi_buffer.h"
#include "common/closable.h"
#include "common/object.h"
#include "common/result.h"

namespace vexlo::common::buf {

// What a read produced: data, an error, or both (data that arrived together with the end).
struct ReadResult {
  MultiBuffer mb;
  Error err;
};

class Reader : public virtual common::Object {
 public:
  // The next available data; end of stream is the error eof() once the source is exhausted.
  virtual asio::awaitable<ReadResult> ReadMultiBuffer() = 0;
};

class TimeoutReader : public Reader {
 public:
  // As ReadMultiBuffer, but gives up after `d`.
  virtual asio::awaitable<ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds d) = 0;
};

class Writer : public virtual common::Object {
 public:
  // Takes ownership of every buffer in `mb`, success or not.
  virtual asio::awaitable<Status> WriteMultiBuffer(MultiBuffer mb) = 0;
};

class TimeoutWriter : public Writer {
 public:
  // As WriteMultiBuffer, but gives up after `d` with the error DeadlineExceeded() when the
  // write cannot be queued in time (the list is released).
  virtual asio::awaitable<Status> WriteMultiBufferTimeout(MultiBuffer mb, std::chrono::nanoseconds d) = 0;
};

// Byte-level I/O (what a connection offers).
struct IoResult {
  size_t n = 0;
  Error err;
};

class ByteReader : public virtual common::Object {
 public:
  // One read of up to p.size() bytes: returns at least one byte, or an error (eof() at the
  // end). `p` must stay valid until the read completes.
  virtual asio::awaitable<IoResult> Read(std::span<uint8_t> p) = 0;
  // Bytes that the next Read returns without waiting for its source (0 when none or unknown):
  // lets a reader gather them into one batch.
  virtual size_t ReadableNow() const { return 0; }
};

class ByteWriter : public virtual common::Object {
 public:
  // Writes all of `p` or fails; n is what was written before a failure.
  virtual asio::awaitable<IoResult> Write(std::span<const uint8_t> p) = 0;
  // Writes the parts in order as one stream; a writer that frames its output (a TLS record
  // layer) fills its frames across part boundaries. n counts the bytes of all parts written.
  virtual asio::awaitable<IoResult> WriteGathered(std::span<const std::span<const uint8_t>> parts);
};

// Statistics counter (the size counter of Copy's CountSize option is a plain int64).
class StatCounter {
 public:
  virtual ~StatCounter() = default;
  virtual int64_t Add(int64_t delta) = 0;
};

}  // namespace vexlo::common::buf
