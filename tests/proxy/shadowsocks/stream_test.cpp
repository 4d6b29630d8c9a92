// The TCP chunk stream: what the writer puts on the wire is checked chunk by chunk with a plain
// AEAD, and the reader takes back any cut of it; tampering, oversized lengths and early ends fail.
#include "proxy/shadowsocks/stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "../../common/buf/co_test.h"
#include "common/buf/io_errors.h"
#include "support/mem_io.h"

namespace vexlo::proxy::shadowsocks {
namespace {

namespace buf = common::buf;
namespace crypto = common::crypto;
using test::Bytes;
using testing::RunCo;

const crypto::AeadKind kKinds[] = {crypto::AeadKind::Aes128Gcm, crypto::AeadKind::Aes256Gcm,
                                   crypto::AeadKind::ChaCha20Poly1305, crypto::AeadKind::XChaCha20Poly1305};

crypto::Aead NewAead(crypto::AeadKind k) {
  Bytes key(crypto::AeadKeySize(k));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(7 * i + 1);
  return std::move(*crypto::Aead::New(k, key));
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

buf::BufferPtr Piece(const Bytes& p) {
  buf::BufferPtr b = p.size() > buf::kSize ? buf::Buffer::NewWithSize(p.size()) : buf::Buffer::New();
  b->Write(p);
  return b;
}

// Opens the wire with a plain AEAD and counting nonces: the payloads, each chunk's length
// checked against the limit. Empty on any failure.
std::optional<Bytes> OpenAll(crypto::AeadKind k, Bytes wire, size_t* chunks) {
  crypto::Aead a = NewAead(k);
  ChunkNonce nonce(a.NonceSize());
  Bytes out;
  *chunks = 0;
  for (size_t at = 0; at < wire.size();) {
    if (wire.size() - at < 18) return std::nullopt;
    if (!a.Open(nonce.Next(), {}, {wire.data() + at, 18}).ok()) return std::nullopt;
    const size_t n = (size_t{wire[at]} << 8) | wire[at + 1];
    at += 18;
    if (n == 0 || n > kMaxChunkPayload || wire.size() - at < n + 16) return std::nullopt;
    if (!a.Open(nonce.Next(), {}, {wire.data() + at, n + 16}).ok()) return std::nullopt;
    out.insert(out.end(), wire.begin() + at, wire.begin() + at + n);
    at += n + 16;
    ++*chunks;
  }
  return out;
}

struct ReadBack {
  Bytes data;
  Error err;
};

ReadBack ReadAll(asio::io_context& io, crypto::AeadKind k, const Bytes& wire, size_t piece) {
  std::deque<Bytes> pieces;
  for (size_t at = 0; at < wire.size(); at += piece)
    pieces.emplace_back(wire.begin() + at, wire.begin() + std::min(wire.size(), at + piece));
  ChunkReader r(NewAead(k), std::make_shared<test::ScriptReader>(std::move(pieces)));
  ReadBack out;
  for (;;) {
    auto rr = RunCo(io, r.ReadMultiBuffer());
    for (auto* b : rr.mb) out.data.insert(out.data.end(), b->Bytes().begin(), b->Bytes().end());
    rr.mb.release();
    if (rr.err) {
      out.err = rr.err;
      return out;
    }
  }
}

// Writes of many shapes: full pooled buffers (sealed in place), small ones (packed), larger
// than a chunk (cut), empty ones, and mixes.
TEST(ShadowsocksStream, EveryShapeOfWriteReadsBackWithEveryCipher) {
  const std::vector<std::vector<size_t>> writes = {
      {1}, {8192}, {8192, 8192, 8192}, {40000}, {100, 100, 100, 8192, 5, 0, 3000}, {2047, 2048, 16383, 16384},
      std::vector<size_t>(40, 700),
  };
  for (auto k : kKinds) {
    asio::io_context io;
    auto wire = std::make_shared<test::CaptureWriter>();
    ChunkWriter w(NewAead(k), wire);
    Bytes sent;
    uint8_t seed = 0;
    for (const auto& sizes : writes) {
      buf::MultiBuffer mb;
      for (size_t n : sizes) {
        Bytes p = Pattern(n, ++seed);
        sent.insert(sent.end(), p.begin(), p.end());
        mb.push_back(Piece(p));
      }
      ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer(std::move(mb))));
    }
    ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer(buf::MultiBuffer())));
    EXPECT_EQ(wire->calls.size(), writes.size()) << "one write per call, none for an empty one";
    size_t chunks = 0;
    auto opened = OpenAll(k, wire->all(), &chunks);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, sent);
    // The 40 small buffers of 700 bytes share chunks.
    EXPECT_LT(chunks, 40u);
    for (size_t piece : {size_t{13}, size_t{8192}, wire->all().size()}) {
      SCOPED_TRACE(piece);
      ReadBack got = ReadAll(io, k, wire->all(), piece);
      EXPECT_TRUE(buf::IsEof(got.err)) << got.err.String();
      EXPECT_EQ(got.data, sent);
    }
  }
}

// Chunks of the largest size, as ss-server sends them, open across the reader's buffers.
TEST(ShadowsocksStream, ReaderTakesFullSizeChunks) {
  for (auto k : kKinds) {
    asio::io_context io;
    auto wire = std::make_shared<test::CaptureWriter>();
    ChunkWriter w(NewAead(k), wire);
    Bytes sent;
    buf::MultiBuffer mb;
    for (size_t n : {kMaxChunkPayload, kMaxChunkPayload, kMaxChunkPayload, kMaxChunkPayload, kMaxChunkPayload, size_t{3}}) {
      Bytes p = Pattern(n, static_cast<uint8_t>(sent.size()));
      sent.insert(sent.end(), p.begin(), p.end());
      mb.push_back(Piece(p));
    }
    ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer(std::move(mb))));
    size_t chunks = 0;
    ASSERT_EQ(OpenAll(k, wire->all(), &chunks), sent);
    EXPECT_EQ(chunks, 6u);
    ReadBack got = ReadAll(io, k, wire->all(), 8192);
    EXPECT_EQ(got.data, sent);
    EXPECT_TRUE(buf::IsEof(got.err));
  }
}

TEST(ShadowsocksStream, BadInputFailsAndHandsOnNothingOfTheBadChunk) {
  const auto k = crypto::AeadKind::ChaCha20Poly1305;
  asio::io_context io;
  auto wire = std::make_shared<test::CaptureWriter>();
  ChunkWriter w(NewAead(k), wire);
  const Bytes first = Pattern(3000, 1), second = Pattern(3000, 2);
  ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer(buf::MultiBuffer(Piece(first)))));
  ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer(buf::MultiBuffer(Piece(second)))));
  const Bytes good = wire->all();
  const size_t second_at = 18 + 3000 + 16;

  // A flipped payload byte of the second chunk: the first arrives, the second not at all.
  Bytes bad = good;
  bad[second_at + 18 + 100] ^= 1;
  ReadBack got = ReadAll(io, k, bad, bad.size());
  EXPECT_EQ(got.data, first);
  EXPECT_NE(got.err.String().find("message authentication failed"), std::string::npos) << got.err.String();

  // A length above 0x3FFF, sealed correctly.
  {
    crypto::Aead a = NewAead(k);
    ChunkNonce nonce(a.NonceSize());
    Bytes field = {0x40, 0x00};
    field.resize(18);
    ASSERT_FALSE(a.Seal(nonce.Next(), {}, field, 2));
    ReadBack big = ReadAll(io, k, field, field.size());
    EXPECT_TRUE(big.data.empty());
    EXPECT_NE(big.err.String().find("invalid chunk size: 16384"), std::string::npos) << big.err.String();
  }

  // The source ends inside a chunk: an unexpected end, not a clean one.
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(second_at + 18 + 10));
  ReadBack early = ReadAll(io, k, cut, 5);
  EXPECT_EQ(early.data, first);
  EXPECT_TRUE(early.err.Is(buf::UnexpectedEof())) << early.err.String();
}

}  // namespace
}  // namespace vexlo::proxy::shadowsocks
