/*
 * Frames a byte stream into chunks. AuthenticationWriter seals each chunk as a size field, the
 * encrypted body with its tag, and random padding. AuthenticationReader gathers bytes in held_
 * until a size field and then a whole chunk have arrived, and opens them. A chunk with an empty
 * body marks the end, and in packet mode each datagram is one chunk. ChunkStreamWriter and
 * ChunkStreamReader frame without encryption and end on a zero length; both readers keep
 * read-ahead bytes and a deferred error through NeedBytes.
 */
#include "common/crypto/auth.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/buf/io_errors.h"
#include "common/crypto/rand.h"

namespace vexlo::common::crypto {

namespace {

constexpr std::string_view kPackage = "common/crypto";
// A sealed chunk, with its size field and padding, must fit in one standard buffer.
constexpr int64_t kChunkLimit = buf::kSize;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

}  // namespace

// Reads only while held has fewer than n bytes, so bytes already held never trigger a read.
asio::awaitable<Error> NeedBytes(buf::Reader& r, buf::MultiBuffer& held, Error& pending, int64_t n, bool fresh) {
  int64_t have = held.Len();
  while (have < n) {
    if (pending) {
      // A read error is kept in pending and reported only once the held bytes fall short, so data
      // that arrived with the error is used first.
      if (!buf::IsEof(pending)) co_return pending;
      // End of stream is clean only when nothing has arrived and the caller marks this as the
      // start of a unit (fresh); otherwise the stream was cut short.
      co_return fresh && have == 0 ? buf::eof() : buf::UnexpectedEof();
    }
    buf::ReadResult rr = co_await r.ReadMultiBuffer();
    have += rr.mb.Len();
    buf::MergeMulti(held, std::move(rr.mb));
    if (rr.err) pending = rr.err;
  }
  co_return Error();
}


BytesGenerator CountingNonce(size_t size) {
  struct State {
    std::vector<uint8_t> n;
    bool first = true;
  };
  auto st = std::make_shared<State>();
  st->n.assign(size, 0);
  return [st]() -> std::span<const uint8_t> {
    // Every call after the first increments the counter little-endian, byte 0 lowest, with carry:
    // for size 2, 00 00, 01 00, up to ff 00, then 00 01.
    if (!st->first) {
      for (auto& b : st->n)
        if (++b != 0) break;
    }
    st->first = false;
    return st->n;
  };
}

Result<std::span<const uint8_t>> AEADAuthenticator::NextNonce() {
  std::span<const uint8_t> n = nonce_();
  if (n.size() != aead_.NonceSize()) return err("invalid AEAD nonce size: " + std::to_string(n.size()));
  return n;
}

Status AEADAuthenticator::Seal(std::span<uint8_t> buf, size_t plain_len) {
  auto n = NextNonce();
  if (!n) return n.error();
  std::span<const uint8_t> ad;
  // Nonce and associated data are drawn once per message, so both ends must seal and open messages
  // in the same order.
  if (ad_) ad = ad_();
  return aead_.Seal(*n, ad, buf, plain_len);
}

Result<size_t> AEADAuthenticator::Open(std::span<uint8_t> buf) {
  auto n = NextNonce();
  if (!n) return n.error();
  std::span<const uint8_t> ad;
  if (ad_) ad = ad_();
  return aead_.Open(*n, ad, buf);
}

Status PlainChunkSizeParser::Encode(uint32_t n, std::span<uint8_t> out) {
  out[0] = static_cast<uint8_t>(n >> 8);
  out[1] = static_cast<uint8_t>(n);
  return {};
}

Result<uint32_t> PlainChunkSizeParser::Decode(std::span<uint8_t> in) { return (uint32_t{in[0]} << 8) | in[1]; }

Status AEADChunkSizeParser::Encode(uint32_t n, std::span<uint8_t> out) {
  // The overhead is taken out before sealing and added back by Decode: a value of 1040 with 16
  // bytes of overhead is sent as 1024.
  uint32_t v = n - static_cast<uint32_t>(auth_->Overhead());
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
  // The field is its own sealed message: two plaintext bytes sealed in place, using the next
  // nonce.
  return auth_->Seal(out.first(SizeBytes()), 2);
}

Result<uint32_t> AEADChunkSizeParser::Decode(std::span<uint8_t> in) {
  auto n = auth_->Open(in.first(SizeBytes()));
  if (!n) return n.error();
  // A field that opens to anything but two bytes is malformed.
  if (*n != 2) return err("invalid chunk size field");
  return ((uint32_t{in[0]} << 8) | in[1]) + static_cast<uint32_t>(auth_->Overhead());
}

AuthenticationWriter::AuthenticationWriter(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeEncoder> size,
                                           std::shared_ptr<buf::Writer> writer, TransferType transfer,
                                           std::shared_ptr<PaddingLengthGenerator> padding)
    : auth_(std::move(auth)),
      size_(std::move(size)),
      writer_(std::move(writer)),
      transfer_(transfer),
      padding_(std::move(padding)) {}

// Payload bytes per chunk after room for the size field, the overhead and the largest padding, so
// any chunk fits kChunkLimit.
int32_t AuthenticationWriter::MaxPiece() const {
  int32_t pad = padding_ ? padding_->MaxPaddingLen() : 0;
  return static_cast<int32_t>(kChunkLimit - static_cast<int64_t>(auth_->Overhead()) -
                              static_cast<int64_t>(size_->SizeBytes())) - pad;
}

Status AuthenticationWriter::seal(std::span<const uint8_t> payload, buf::MultiBuffer* from, size_t n, uint16_t p,
                                  buf::MultiBuffer& out) {
  const size_t ov = auth_->Overhead(), sb = size_->SizeBytes();
  // With no source list the payload span is the body; with one, n bytes are taken from its front.
  if (!from) n = payload.size();
  const size_t body = n + ov;
  // Chunk layout: size field, n text bytes, the authenticator's overhead, then p padding bytes;
  // the size field carries everything after itself.
  const size_t total = sb + body + p;
  if (total > static_cast<size_t>(kChunkLimit)) return err("size too large: " + std::to_string(total));
  buf::BufferPtr b = buf::Buffer::New();
  auto chunk = b->Extend(static_cast<int32_t>(total));
  if (!chunk) return chunk.error();
  if (auto e = size_->Encode(static_cast<uint32_t>(body + p), chunk->first(sb))) return e;
  if (from)
    n = buf::SplitBytes(*from, chunk->subspan(sb, n));
  else if (n > 0)
    std::memcpy(chunk->data() + sb, payload.data(), n);
  // Seals in place: the text sits right after the size field and the tag lands after it, ahead of
  // the padding.
  if (auto e = auth_->Seal(chunk->subspan(sb, body), n)) return e;
  if (p > 0) RandBytes(chunk->subspan(sb + body, p));
  out.push_back(std::move(b));
  return {};
}

asio::awaitable<Status> AuthenticationWriter::WriteEndMarker() {
  buf::MultiBuffer out;
  uint16_t p = padding_ ? padding_->NextPaddingLen() : 0;
  // The end marker is a chunk with an empty body, so its size field is just the overhead plus
  // padding.
  if (auto e = seal({}, nullptr, 0, p, out)) co_return e;
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

asio::awaitable<Status> AuthenticationWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // Nothing to send is not the end of the stream: an empty write must not put the end
  // marker on the wire in the middle of a connection.
  if (mb.IsEmpty()) co_return Status{};
  buf::MultiBuffer out;
  // In packet mode each non-empty buffer becomes its own chunk, keeping datagram boundaries.
  if (transfer_ == TransferType::Packet) {
    const int64_t fixed = static_cast<int64_t>(size_->SizeBytes() + auth_->Overhead()) +
                          (padding_ ? padding_->MaxPaddingLen() : 0);
    for (buf::Buffer* b : mb) {
      if (b->IsEmpty()) continue;
      // Decided before any padding is drawn, so a dropped datagram leaves the padding
      // sequence of both ends in step.
      if (fixed + b->Len() > kChunkLimit) continue;
      uint16_t p = padding_ ? padding_->NextPaddingLen() : 0;
      if (auto e = seal(b->Bytes(), nullptr, 0, p, out)) co_return e;
    }
    mb.release();
    // When every buffer was empty or too large, nothing is written.
    if (out.size() == 0) co_return Status{};
    co_return co_await writer_->WriteMultiBuffer(std::move(out));
  }
  const int64_t piece = MaxPiece();
  // Stream mode cuts the whole list into pieces of MaxPiece bytes across buffer boundaries: 2.5
  // pieces' worth gives three chunks, the last one half full.
  for (int64_t left = mb.Len(); left > 0;) {
    // Padding is drawn before the size is encoded, the order TakeSize follows.
    uint16_t p = padding_ ? padding_->NextPaddingLen() : 0;
    int64_t n = std::min(left, piece);
    if (auto e = seal({}, &mb, static_cast<size_t>(n), p, out)) co_return e;
    left -= n;
  }
  mb.release();
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

AuthenticationReader::AuthenticationReader(std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeDecoder> size,
                                           std::shared_ptr<buf::Reader> reader, TransferType transfer,
                                           std::shared_ptr<PaddingLengthGenerator> padding)
    : auth_(std::move(auth)),
      size_(std::move(size)),
      reader_(std::move(reader)),
      transfer_(transfer),
      padding_(std::move(padding)),
      size_bytes_(size_->SizeBytes()) {}

asio::awaitable<Error> AuthenticationReader::need(int64_t n, bool fresh) {
  co_return co_await NeedBytes(*reader_, held_, pending_, n, fresh);
}

Status AuthenticationReader::TakeSize() {
  buf::SplitBytes(held_, size_bytes_);
  // The padding length is drawn before the length is decoded, as the writer does.
  uint16_t p = padding_ ? padding_->NextPaddingLen() : 0;
  auto l = size_->Decode(size_bytes_);
  if (!l) return l.error();
  // A body can be no shorter than overhead plus padding; exactly that length is the end marker.
  const uint32_t min = static_cast<uint32_t>(auth_->Overhead()) + p;
  if (*l < min) return err("invalid chunk size: " + std::to_string(*l));
  if (*l == min) {
    done_ = true;
    return {};
  }
  // chunk_size_ includes the padding, so the reader waits for and consumes the whole chunk.
  chunk_size_ = *l;
  padding_len_ = p;
  has_size_ = true;
  return {};
}

Status AuthenticationReader::OpenChunk(buf::MultiBuffer& out) {
  has_size_ = false;
  const int32_t l = static_cast<int32_t>(chunk_size_);
  // Only the part before the padding is opened; the Resize then keeps just the plaintext, dropping
  // tag and padding.
  const size_t body = chunk_size_ - padding_len_;
  if (l <= kChunkLimit) {
    buf::BufferPtr b = buf::Buffer::New();
    auto chunk = b->Extend(l);
    if (!chunk) return chunk.error();
    buf::SplitBytes(held_, *chunk);
    auto n = auth_->Open(chunk->first(body));
    if (!n) return n.error();
    (void)b->Resize(0, static_cast<int32_t>(*n));
    out.push_back(std::move(b));
    return {};
  }
  // A peer may send chunks larger than our buffers (up to 64 KiB).
  buf::BufferPtr big = buf::Buffer::NewWithSize(chunk_size_);
  auto chunk = big->Extend(l);
  if (!chunk) return chunk.error();
  buf::SplitBytes(held_, *chunk);
  auto n = auth_->Open(chunk->first(body));
  if (!n) return n.error();
  (void)big->Resize(0, static_cast<int32_t>(*n));
  if (transfer_ == TransferType::Packet) {
    out.push_back(std::move(big));  // a datagram stays whole
    return {};
  }
  // In stream mode the plaintext is copied back into standard buffers, each Write taking as much
  // as fits.
  std::span<const uint8_t> rest = big->Bytes();
  while (!rest.empty()) {
    buf::BufferPtr b = buf::Buffer::New();
    size_t k = b->Write(rest);
    rest = rest.subspan(k);
    out.push_back(std::move(b));
  }
  return {};
}

asio::awaitable<buf::ReadResult> AuthenticationReader::ReadMultiBuffer() {
  buf::ReadResult r;
  if (done_) {
    r.err = buf::eof();
    co_return r;
  }
  const int64_t sb = static_cast<int64_t>(size_->SizeBytes());
  if (!has_size_) {
    // With fresh set, an end of stream before any byte of a new chunk is a clean end.
    if ((r.err = co_await need(sb, true))) co_return r;
    if ((r.err = TakeSize())) co_return r;
    if (done_) {
      r.err = buf::eof();
      co_return r;
    }
  }
  // A stream cut inside a chunk reports an unexpected end.
  if ((r.err = co_await need(chunk_size_, false))) co_return r;
  // On error, the chunks already opened in this call are discarded.
  if ((r.err = OpenChunk(r.mb))) {
    r.mb.release();
    co_return r;
  }
  // More chunks only from what has already arrived.
  for (int i = 1; i < 16 && !done_; ++i) {
    // Up to 15 more chunks are opened from bytes already held, without another read. A
    // half-arrived chunk waits for the next call, its size kept through has_size_.
    if (!has_size_) {
      if (held_.Len() < sb) break;
      if ((r.err = TakeSize())) {
        r.mb.release();
        co_return r;
      }
      // Reaching the end marker stops the batch; the next call reports the end.
      if (done_) break;
    }
    if (held_.Len() < static_cast<int64_t>(chunk_size_)) break;
    if ((r.err = OpenChunk(r.mb))) {
      r.mb.release();
      co_return r;
    }
  }
  co_return r;
}

asio::awaitable<Status> ChunkStreamWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  const size_t sb = size_->SizeBytes();
  buf::MultiBuffer out;
  auto length = [&](uint32_t n) -> Status {
    buf::BufferPtr b = buf::Buffer::New();
    auto field = b->Extend(static_cast<int32_t>(sb));
    if (!field) return field.error();
    if (auto e = size_->Encode(n, *field)) return e;
    out.push_back(std::move(b));
    return {};
  };
  // As with the sealed framing, an empty write is not the end of the stream.
  if (mb.IsEmpty()) {
    mb.release();
    co_return Status{};
  }
  while (!mb.IsEmpty()) {
    // Pieces are cut at kChunkLimit bytes, and each piece's buffers follow its length field
    // unchanged.
    buf::MultiBuffer piece = buf::SplitSize(mb, kChunkLimit);
    if (auto e = length(static_cast<uint32_t>(piece.Len()))) co_return e;
    buf::MergeMulti(out, std::move(piece));
  }
  mb.release();
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

asio::awaitable<Status> ChunkStreamWriter::WriteEndMarker() {
  buf::BufferPtr b = buf::Buffer::New();
  auto field = b->Extend(static_cast<int32_t>(size_->SizeBytes()));
  if (!field) co_return field.error();
  // A zero length is the end marker ChunkStreamReader stops on.
  if (auto e = size_->Encode(0, *field)) co_return e;
  co_return co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
}

ChunkStreamReader::ChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> size, std::shared_ptr<buf::Reader> reader,
                                     uint32_t max_chunks)
    : size_(std::move(size)), reader_(std::move(reader)), size_bytes_(size_->SizeBytes()), max_chunks_(max_chunks) {}

asio::awaitable<buf::ReadResult> ChunkStreamReader::ReadMultiBuffer() {
  buf::ReadResult r;
  // left_ counts bytes still due from the current chunk; a new size field is read only when it
  // reaches zero.
  if (!done_ && left_ == 0) {
    ++num_chunks_;
    // A nonzero max_chunks_ ends the stream once that many size fields have been read, without
    // reading another; with 3, the fourth attempt ends it.
    if (max_chunks_ != 0 && num_chunks_ > max_chunks_) {
      done_ = true;
    } else {
      if ((r.err = co_await NeedBytes(*reader_, held_, pending_, static_cast<int64_t>(size_bytes_.size()), true)))
        co_return r;
      buf::SplitBytes(held_, size_bytes_);
      auto l = size_->Decode(size_bytes_);
      if (!l) {
        r.err = l.error();
        co_return r;
      }
      left_ = *l;
      if (left_ == 0) done_ = true;
    }
  }
  if (done_) {
    r.err = buf::eof();
    co_return r;
  }
  // At least one byte is awaited; an end here is unexpected because the chunk is incomplete.
  if ((r.err = co_await NeedBytes(*reader_, held_, pending_, 1, false))) co_return r;
  // Hands over what is held, up to the chunk's remainder, so one chunk may take several calls:
  // with 100 left and 40 held, 40 go out and 60 remain.
  r.mb = buf::SplitSize(held_, left_);
  left_ -= static_cast<uint32_t>(r.mb.Len());
  co_return r;
}

}  // namespace vexlo::common::crypto
