#pragma once
// DNS messages over the engine's streams, one message per buffer. Datagram framing: every
// buffer is one message. Stream framing: a 2-byte big-endian length, then the message
// (up to 65535 bytes; a message longer than a standard buffer gets a pooled buffer of its
// own size).
#include <memory>

#include <asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/result.h"

namespace vexlo::proxy::dns {

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // The next message; end of stream is buf::eof().
  virtual asio::awaitable<Result<common::buf::BufferPtr>> ReadMessage() = 0;
};

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // Writes one message with a single write of the underlying writer, so concurrent writers
  // never interleave their messages. An empty message writes nothing.
  virtual asio::awaitable<Status> WriteMessage(common::buf::BufferPtr message) = 0;
};

// Hands out the buffers of the underlying reader one at a time.
class DatagramReader final : public MessageReader {
 public:
  explicit DatagramReader(std::shared_ptr<common::buf::Reader> r) : r_(std::move(r)) {}
  asio::awaitable<Result<common::buf::BufferPtr>> ReadMessage() override;

 private:
  std::shared_ptr<common::buf::Reader> r_;
  common::buf::MultiBuffer cache_;
  Error end_;
};

class DatagramWriter final : public MessageWriter {
 public:
  explicit DatagramWriter(std::shared_ptr<common::buf::Writer> w) : w_(std::move(w)) {}
  asio::awaitable<Status> WriteMessage(common::buf::BufferPtr message) override;

 private:
  std::shared_ptr<common::buf::Writer> w_;
};

// Length-prefixed messages from a byte stream that arrives in buffers of any size.
class StreamReader final : public MessageReader {
 public:
  explicit StreamReader(std::shared_ptr<common::buf::Reader> r) : r_(std::move(r)) {}
  asio::awaitable<Result<common::buf::BufferPtr>> ReadMessage() override;

 private:
  // Reads until `n` bytes are pending; false at the end of the stream (error in end_).
  asio::awaitable<bool> Fill(int64_t n);
  std::shared_ptr<common::buf::Reader> r_;
  common::buf::MultiBuffer pending_;
  Error end_;
};

class StreamWriter final : public MessageWriter {
 public:
  explicit StreamWriter(std::shared_ptr<common::buf::Writer> w) : w_(std::move(w)) {}
  asio::awaitable<Status> WriteMessage(common::buf::BufferPtr message) override;

 private:
  std::shared_ptr<common::buf::Writer> w_;
};

// A pooled buffer holding a copy of `p` (a standard one when it fits).
common::buf::BufferPtr CopyToBuffer(std::span<const uint8_t> p);

}  // namespace vexlo::proxy::dns
