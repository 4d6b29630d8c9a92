#pragma once
// One direction of a Shadowsocks AEAD TCP connection after the salt: chunks of a sealed two-byte
// big-endian payload length (at most 0x3FFF) followed by the sealed payload. Lengths and
// payloads draw the nonces 0, 1, 2, ... of one subkey, as little-endian integers.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/crypto/aead.h"

namespace vexlo::proxy::shadowsocks {

inline constexpr size_t kMaxChunkPayload = 0x3FFF;

// Nonces 0, 1, 2, ... of the AEAD's nonce size.
class ChunkNonce {
 public:
  explicit ChunkNonce(size_t size) : size_(size) {}
  // The current nonce; the next call gives the following one.
  std::span<const uint8_t> Next();

 private:
  std::array<uint8_t, 24> n_{};
  size_t size_;
  bool started_ = false;
};

// Seals what it is given and writes all chunks of one call with one write. Large buffers are
// sealed where they are and go out between small buffers holding the lengths and tags; small
// ones are packed together into one chunk. An empty write sends nothing.
class ChunkWriter final : public common::buf::Writer {
 public:
  ChunkWriter(common::crypto::Aead aead, std::shared_ptr<common::buf::Writer> out)
      : aead_(std::move(aead)), nonce_(aead_.NonceSize()), out_(std::move(out)) {}
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  // Appends the sealed length of a chunk of `n` payload bytes to `glue`.
  Status SealLength(common::buf::Buffer& glue, size_t n);

  common::crypto::Aead aead_;
  ChunkNonce nonce_;
  std::shared_ptr<common::buf::Writer> out_;
};

// Opens chunks: one call returns the next chunk plus up to 15 more that have already arrived,
// without waiting for more. Payloads are opened straight into fresh buffers. A zero length
// ends the stream; the end of the source in the middle of a chunk is UnexpectedEof().
class ChunkReader final : public common::buf::Reader {
 public:
  ChunkReader(common::crypto::Aead aead, std::shared_ptr<common::buf::Reader> in)
      : aead_(std::move(aead)), nonce_(aead_.NonceSize()), in_(std::move(in)) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;

 private:
  // Reads until `n` bytes are held; `fresh`: nothing of the chunk has been taken yet.
  asio::awaitable<Error> Need(int64_t n, bool fresh);
  Status OpenLength();
  Status OpenPayload(common::buf::MultiBuffer& out);

  common::crypto::Aead aead_;
  ChunkNonce nonce_;
  std::shared_ptr<common::buf::Reader> in_;
  common::buf::MultiBuffer held_;
  Error pending_;  // what the source reported with its last bytes
  Error failed_;   // a chunk that did not open: the stream is over
  size_t payload_ = 0;
  bool has_length_ = false;
  bool done_ = false;
};

}  // namespace vexlo::proxy::shadowsocks
