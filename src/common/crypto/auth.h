#pragma once
// Authenticated chunk streams: a payload carried as length-prefixed chunks, each body sealed
// with an AEAD (or left plain). The protocols choose the cipher, the nonce sequence, the
// length encoding and the padding; the framing below is shared.
//
// Sealed chunk: length field (SizeBytes), sealed body (payload + overhead), padding. The
// length value L counts body and padding; L == overhead + padding (no payload) ends the stream.
// Plain chunk: length field, payload; a length of 0 ends the stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/crypto/aead.h"
#include "common/result.h"

namespace vexlo::common::crypto {

// Reads from `r` into `held` until it holds at least n bytes. An error that comes with bytes
// is kept in `pending` and reported once the bytes are used up; the end of `r` is eof() when
// nothing was held and `fresh` (a chunk boundary), else UnexpectedEof().
asio::awaitable<Error> NeedBytes(buf::Reader& r, buf::MultiBuffer& held, Error& pending, int64_t n, bool fresh);

// Seals or opens one chunk body in place, drawing its own nonces.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  // buf[0, plain_len) is encrypted and the tag appended; buf holds plain_len + Overhead().
  virtual Status Seal(std::span<uint8_t> buf, size_t plain_len) = 0;
  // buf is ciphertext and tag; returns the plaintext length (at the front of buf).
  virtual Result<size_t> Open(std::span<uint8_t> buf) = 0;
};

// Produces the next nonce (or additional data); the bytes stay valid until the next call.
using BytesGenerator = std::function<std::span<const uint8_t>()>;

// Nonces 0, 1, 2, ... as little-endian integers of `size` bytes.
BytesGenerator CountingNonce(size_t size);

class AEADAuthenticator final : public Authenticator {
 public:
  AEADAuthenticator(Aead aead, BytesGenerator nonce, BytesGenerator additional_data = nullptr)
      : aead_(std::move(aead)), nonce_(std::move(nonce)), ad_(std::move(additional_data)) {}
  size_t NonceSize() const override { return aead_.NonceSize(); }
  size_t Overhead() const override { return kAeadTagSize; }
  Status Seal(std::span<uint8_t> buf, size_t plain_len) override;
  Result<size_t> Open(std::span<uint8_t> buf) override;

 private:
  Result<std::span<const uint8_t>> NextNonce();

  Aead aead_;
  BytesGenerator nonce_;
  BytesGenerator ad_;
};

// Chunk length fields. Values are 32-bit so that a decoded length plus overhead never wraps.
class ChunkSizeEncoder {
 public:
  virtual ~ChunkSizeEncoder() = default;
  virtual size_t SizeBytes() const = 0;
  // Writes the field for length `n` into out[0, SizeBytes()).
  virtual Status Encode(uint32_t n, std::span<uint8_t> out) = 0;
};
class ChunkSizeDecoder {
 public:
  virtual ~ChunkSizeDecoder() = default;
  virtual size_t SizeBytes() const = 0;
  // Reads the field (in place: `in` may be overwritten).
  virtual Result<uint32_t> Decode(std::span<uint8_t> in) = 0;
};

// Two bytes, big-endian.
class PlainChunkSizeParser final : public ChunkSizeEncoder, public ChunkSizeDecoder {
 public:
  size_t SizeBytes() const override { return 2; }
  Status Encode(uint32_t n, std::span<uint8_t> out) override;
  Result<uint32_t> Decode(std::span<uint8_t> in) override;
};

// A sealed two-byte field holding (length - overhead), 2 + overhead bytes on the wire. Shares
// its authenticator (and so the nonce sequence) with the chunk bodies when the protocol says so.
class AEADChunkSizeParser final : public ChunkSizeEncoder, public ChunkSizeDecoder {
 public:
  explicit AEADChunkSizeParser(std::shared_ptr<Authenticator> auth) : auth_(std::move(auth)) {}
  size_t SizeBytes() const override { return 2 + auth_->Overhead(); }
  Status Encode(uint32_t n, std::span<uint8_t> out) override;
  Result<uint32_t> Decode(std::span<uint8_t> in) override;

 private:
  std::shared_ptr<Authenticator> auth_;
};

class PaddingLengthGenerator {
 public:
  virtual ~PaddingLengthGenerator() = default;
  virtual uint16_t MaxPaddingLen() const = 0;
  virtual uint16_t NextPaddingLen() = 0;
};

enum class TransferType : uint8_t { Stream, Packet };

// Cuts what it is given into sealed chunks (one per datagram in packet mode) and writes all
// chunks of one call with one write. An empty write sends nothing; WriteEndMarker ends the
// stream explicitly.
class AuthenticationWriter final : public buf::Writer {
 public:
  AuthenticationWriter(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeEncoder> size,
                       std::shared_ptr<buf::Writer> writer, TransferType transfer,
                       std::shared_ptr<PaddingLengthGenerator> padding = nullptr);
  asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  asio::awaitable<Status> WriteEndMarker();
  // The largest payload of one stream chunk.
  int32_t MaxPiece() const;

 private:
  // Appends one chunk to `out`: its payload is `payload`, or the next `n` bytes taken from
  // `from` when given. `p` is the padding length, already drawn.
  Status seal(std::span<const uint8_t> payload, buf::MultiBuffer* from, size_t n, uint16_t p, buf::MultiBuffer& out);

  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<ChunkSizeEncoder> size_;
  std::shared_ptr<buf::Writer> writer_;
  TransferType transfer_;
  std::shared_ptr<PaddingLengthGenerator> padding_;
};

// Reads, authenticates and opens sealed chunks. One call returns the next chunk plus up to 15
// more that are already buffered, without waiting for more. A chunk announced above 8192
// bytes is opened in a temporary pooled array and handed on as standard buffers.
class AuthenticationReader final : public buf::Reader {
 public:
  AuthenticationReader(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeDecoder> size,
                       std::shared_ptr<buf::Reader> reader, TransferType transfer,
                       std::shared_ptr<PaddingLengthGenerator> padding = nullptr);
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  // Makes at least n bytes available in held_ (blocking reads); a source that ends first is
  // eof() when nothing of the chunk has arrived (`fresh`), else UnexpectedEof().
  asio::awaitable<Error> need(int64_t n, bool fresh);
  // Decodes the next length from held_ (SizeBytes available) and draws the padding.
  Status TakeSize();
  // Opens the chunk whose length is known and whose bytes are all in held_.
  Status OpenChunk(buf::MultiBuffer& out);

  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<ChunkSizeDecoder> size_;
  std::shared_ptr<buf::Reader> reader_;
  TransferType transfer_;
  std::shared_ptr<PaddingLengthGenerator> padding_;
  buf::MultiBuffer held_;
  Error pending_;  // an error that came with the last bytes read
  std::vector<uint8_t> size_bytes_;
  uint32_t chunk_size_ = 0;
  uint16_t padding_len_ = 0;
  bool has_size_ = false;
  bool done_ = false;
};

// Plain framing: a length field then that many payload bytes, unsealed; pieces of at most
// 8192 bytes. An empty write sends nothing; WriteEndMarker sends the end marker (a zero length).
class ChunkStreamWriter final : public buf::Writer {
 public:
  ChunkStreamWriter(std::shared_ptr<ChunkSizeEncoder> size, std::shared_ptr<buf::Writer> writer)
      : size_(std::move(size)), writer_(std::move(writer)) {}
  asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;
  asio::awaitable<Status> WriteEndMarker();

 private:
  std::shared_ptr<ChunkSizeEncoder> size_;
  std::shared_ptr<buf::Writer> writer_;
};

class ChunkStreamReader final : public buf::Reader {
 public:
  // `max_chunks` 0: no limit; otherwise the stream ends after that many chunks.
  ChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> size, std::shared_ptr<buf::Reader> reader, uint32_t max_chunks = 0);
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  asio::awaitable<Error> fill();

  std::shared_ptr<ChunkSizeDecoder> size_;
  std::shared_ptr<buf::Reader> reader_;
  buf::MultiBuffer held_;
  Error pending_;
  std::vector<uint8_t> size_bytes_;
  uint32_t left_ = 0;
  uint32_t max_chunks_;
  uint32_t num_chunks_ = 0;
  bool done_ = false;
};

}  // namespace vexlo::common::crypto
