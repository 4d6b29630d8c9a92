// Chunk streams: the wire layout of sealed and plain chunks, cutting, packets, reading ahead,
// peers' large chunks, and hostile lengths.
#include "common/crypto/auth.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include "../buf/co_test.h"
#include "common/buf/io_errors.h"
#include "support/mem_io.h"

namespace vexlo::common::crypto {
namespace {

using testing::RunCo;
using test::Bytes;

using Capture = test::CaptureWriter;
using Script = test::ScriptReader;

// Padding lengths 1, 2, 3, ... counted, so tests see how often each side drew one.
class CountingPadding final : public PaddingLengthGenerator {
 public:
  // 64 is the most padding either side may add; packet size limits below count it.
  uint16_t MaxPaddingLen() const override { return 64; }
  // Returns 1, 2, ... 63, then 0, and so on; two instances that are called the same number of
  // times produce the same lengths.
  uint16_t NextPaddingLen() override { return static_cast<uint16_t>(++drawn % 64); }
  int drawn = 0;
};

// 16 bytes, the key length that AES-128-GCM needs.
const Bytes kKey(16, 0x42);

std::shared_ptr<Authenticator> aes() {
  // Each call builds a separate authenticator, so the writer and the reader each count nonces from
  // zero, as the layout test checks against a zero nonce.
  return std::make_shared<AEADAuthenticator>(*Aead::New(AeadKind::Aes128Gcm, kKey), CountingNonce(12));
}

Bytes pattern(size_t n) {
  Bytes b(n);
  // The bytes cycle mod 256, so truncated or shifted payloads do not compare equal.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

buf::MultiBuffer MbOf(const Bytes& b) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, b);
  return mb;
}

// Both ends of one direction: sealed framing with the plain or sealed length field.
struct Ends {
  // Records each write the writer makes as a list of chunks, so calls[i][j] is chunk j of write i.
  std::shared_ptr<Capture> wire = std::make_shared<Capture>();
  std::shared_ptr<AuthenticationWriter> w;
  std::shared_ptr<PaddingLengthGenerator> rpad;
  // Picks the sealed (AEADChunkSizeParser) or plain length field, for both the writer and the
  // reader.
  bool sealed_length = false;
  TransferType transfer = TransferType::Stream;

  // Writer padding and reader padding are separate generators; they agree only if both draw the
  // same number of lengths.
  Ends(bool sealed, TransferType t, std::shared_ptr<PaddingLengthGenerator> wpad = nullptr,
       std::shared_ptr<PaddingLengthGenerator> rp = nullptr)
      : rpad(std::move(rp)), sealed_length(sealed), transfer(t) {
    auto a = aes();
    w = std::make_shared<AuthenticationWriter>(a, encoder(a), wire, t, std::move(wpad));
  }
  std::shared_ptr<ChunkSizeEncoder> encoder(std::shared_ptr<Authenticator> a) const {
    if (sealed_length) return std::make_shared<AEADChunkSizeParser>(a);
    return std::make_shared<PlainChunkSizeParser>();
  }
  // Each piece is one transport read served by the script. The optional out parameter exposes the
  // script so its read count can be checked.
  std::shared_ptr<AuthenticationReader> reader(std::deque<Bytes> pieces, std::shared_ptr<Script>* script = nullptr) {
    auto a = aes();
    std::shared_ptr<ChunkSizeDecoder> d;
    if (sealed_length)
      d = std::make_shared<AEADChunkSizeParser>(a);
    else
      d = std::make_shared<PlainChunkSizeParser>();
    auto s = std::make_shared<Script>(std::move(pieces));
    if (script) *script = s;
    return std::make_shared<AuthenticationReader>(a, d, s, transfer, rpad);
  }
};

// Every payload the reader gives until end of stream (or the error), read by read.
struct Drained {
  // One entry per read that returned data, holding one Bytes per buffer of that read.
  std::vector<std::vector<Bytes>> reads;
  Error err;
  Bytes all() const {
    Bytes out;
    for (const auto& r : reads)
      for (const auto& b : r) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

// Reads until any error, eof included, and checks that no returned buffer is larger than kSize.
Drained drain(asio::io_context& io, buf::Reader& r) {
  Drained d;
  for (;;) {
    buf::ReadResult rr = RunCo(io, r.ReadMultiBuffer());
    if (!rr.mb.IsEmpty()) {
      d.reads.emplace_back();
      for (buf::Buffer* b : rr.mb) {
        EXPECT_LE(b->Len(), buf::kSize);
        d.reads.back().emplace_back(b->Bytes().begin(), b->Bytes().end());
      }
    }
    if (rr.err) {
      d.err = rr.err;
      return d;
    }
  }
}

TEST(ChunkStream, SealedLayoutAndEndMarker) {
  asio::io_context io;
  Ends e(false, TransferType::Stream);
  Bytes payload = pattern(10);
  ASSERT_FALSE(RunCo(io, e.w->WriteMultiBuffer(MbOf(payload))));
  ASSERT_FALSE(RunCo(io, e.w->WriteEndMarker()));
  Bytes wire = e.wire->all();
  // Plain 2-byte length, 10 payload bytes plus a 16-byte tag, then the end marker: a length field
  // and a tag-only body.
  ASSERT_EQ(wire.size(), 2u + 26 + 2 + 16);
  EXPECT_EQ(wire[0], 0x00);
  // 0x001A = 26 = 10 + 16, so the length covers the whole sealed body.
  EXPECT_EQ(wire[1], 0x1A);
  EXPECT_EQ(wire[28], 0x00);
  // 0x0010 = 16: the end marker seals an empty payload, leaving only the tag.
  EXPECT_EQ(wire[29], 0x10);
  // The body is the AEAD seal of the payload with nonce 0, the end marker with nonce 1.
  auto check = *Aead::New(AeadKind::Aes128Gcm, kKey);
  // Bytes 2..27 are the first sealed body; the first nonce is twelve zero bytes.
  Bytes body(wire.begin() + 2, wire.begin() + 28), nonce(12, 0);
  ASSERT_TRUE(check.Open(nonce, {}, body));
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 10), payload);

  auto r = e.reader({wire});
  Drained d = drain(io, *r);
  EXPECT_EQ(d.all(), payload);
  EXPECT_TRUE(d.err.Same(buf::eof())) << d.err.String();
  // After the end marker the stream stays ended.
  EXPECT_TRUE(RunCo(io, r->ReadMultiBuffer()).err.Same(buf::eof()));
}

TEST(ChunkStream, StreamCuttingAndRoundTrips) {
  struct Case {
    const char* name;
    bool sealed_length;
    bool padding;
    size_t len;
    std::vector<size_t> pieces;  // expected payload per chunk (empty: not checked)
  } cases[] = {
      {"sealed length, 20000 bytes", true, false, 20000, {8158, 8158, 3684}},
      {"plain length, 8174 bytes", false, false, 8174, {8174}},
      {"plain length, 8175 bytes", false, false, 8175, {8174, 1}},
      {"sealed length with padding", true, true, 100000, {}},
      {"one byte", true, false, 1, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::shared_ptr<CountingPadding> wpad, rpad;
    if (c.padding) {
      wpad = std::make_shared<CountingPadding>();
      rpad = std::make_shared<CountingPadding>();
    }
    Ends e(c.sealed_length, TransferType::Stream, wpad, rpad);
    Bytes payload = pattern(c.len);
    ASSERT_FALSE(RunCo(io, e.w->WriteMultiBuffer(MbOf(payload))));
    ASSERT_EQ(e.wire->calls.size(), 1u) << "all chunks leave in one write";
    const auto& chunks = e.wire->calls[0];
    if (!c.pieces.empty()) {
      ASSERT_EQ(chunks.size(), c.pieces.size());
      // Length field size: 2 bytes, plus a 16-byte tag when it is sealed.
      size_t sb = c.sealed_length ? 18 : 2;
      for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].size(), sb + c.pieces[i] + 16) << i;
    }
    for (const auto& ch : chunks) EXPECT_LE(ch.size(), size_t(buf::kSize));
    // Delivered in transport reads of awkward sizes.
    Bytes wire = e.wire->all();
    std::deque<Bytes> reads;
    // Steps go 1, 4, 13, 40, 121, 364, ... and wrap below 9002, so reads split length fields,
    // bodies and tags at changing points.
    for (size_t at = 0, step = 1; at < wire.size(); at += step, step = step * 3 % 9001 + 1)
      reads.emplace_back(wire.begin() + at, wire.begin() + std::min(wire.size(), at + step));
    auto r = e.reader(std::move(reads));
    Drained d = drain(io, *r);
    EXPECT_EQ(d.all(), payload);
    EXPECT_TRUE(d.err.Same(buf::eof())) << d.err.String();
    if (c.padding) {
      // Writer and reader must draw the same count of padding lengths, or their chunk sizes would
      // disagree.
      EXPECT_EQ(wpad->drawn, rpad->drawn);
    }
  }
}

TEST(ChunkStream, EmptyWriteSendsNothing) {
  asio::io_context io;
  Ends e(true, TransferType::Stream);
  buf::MultiBuffer empty;
  empty.push_back(buf::Buffer::New());
  // A buffer with no bytes produces no wire write, so only the 5-byte write reaches the wire.
  ASSERT_FALSE(RunCo(io, e.w->WriteMultiBuffer(std::move(empty))));
  ASSERT_FALSE(RunCo(io, e.w->WriteMultiBuffer(MbOf(pattern(5)))));
  EXPECT_EQ(e.wire->calls.size(), 1u);
  auto r = e.reader({e.wire->all()});
  Drained d = drain(io, *r);
  EXPECT_EQ(d.all(), pattern(5));
  // No end marker was written, so the stream ends when the script runs out.
  EXPECT_TRUE(d.err.Same(buf::UnexpectedEof()) || d.err.Same(buf::eof()));
}

TEST(ChunkStream, PacketsOnePerChunkOversizeDroppedWithoutPadding) {
  asio::io_context io;
  auto wpad = std::make_shared<CountingPadding>(), rpad = std::make_shared<CountingPadding>();
  Ends e(false, TransferType::Packet, wpad, rpad);
  buf::MultiBuffer mb;
  // With a 2-byte length, a 16-byte tag and up to 64 bytes of padding, 8192-82 = 8110 is the
  // largest datagram that fits; 8111 is one byte over.
  std::vector<Bytes> grams = {pattern(3), pattern(8192 - 2 - 16 - 64 + 1), pattern(100), pattern(8192 - 2 - 16 - 64)};
  for (const auto& g : grams) {
    auto b = buf::Buffer::NewWithSize(g.size());
    b->Write(g);
    mb.push_back(std::move(b));
  }
  ASSERT_FALSE(RunCo(io, e.w->WriteMultiBuffer(std::move(mb))));
  ASSERT_EQ(e.wire->calls.size(), 1u);
  EXPECT_EQ(e.wire->calls[0].size(), 3u);
  // Padding is drawn only for the three datagrams that are sent.
  EXPECT_EQ(wpad->drawn, 3) << "no padding drawn for the dropped datagram";
  auto r = e.reader({e.wire->all()});
  Drained d = drain(io, *r);
  // All three datagrams come back in one read, each in its own buffer.
  ASSERT_EQ(d.reads.size(), 1u);
  ASSERT_EQ(d.reads[0].size(), 3u);
  EXPECT_EQ(d.reads[0][0], grams[0]);
  EXPECT_EQ(d.reads[0][1], grams[2]);
  EXPECT_EQ(d.reads[0][2], grams[3]);
}

TEST(ChunkStream, ReadsAheadOnlyWhatHasArrived) {
  asio::io_context io;
  Ends e(true, TransferType::Stream);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(RunCo(io, e.w->WriteMultiBuffer(MbOf(pattern(10 + i)))));
  const auto& calls = e.wire->calls;
  auto cat = [&](int from, int to) {
    Bytes out;
    for (int i = from; i < to; ++i) out.insert(out.end(), calls[i][0].begin(), calls[i][0].end());
    return out;
  };
  Bytes two_and_a_half = cat(0, 2);
  Bytes third = calls[2][0];
  // Sealed length field (18 bytes) plus 7 body bytes of the third chunk.
  two_and_a_half.insert(two_and_a_half.end(), third.begin(), third.begin() + 25);  // length and part of the body
  std::shared_ptr<Script> script;
  auto r = e.reader({two_and_a_half, Bytes(third.begin() + 25, third.end()), cat(3, 20)}, &script);
  buf::ReadResult a = RunCo(io, r->ReadMultiBuffer());
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.mb.size(), 2u);
  // Two whole chunks are available, so the reader returns them after a single transport read.
  EXPECT_EQ(script->reads, 1) << "no waiting for the incomplete third chunk";
  buf::ReadResult b = RunCo(io, r->ReadMultiBuffer());
  ASSERT_FALSE(b.err) << b.err.String();  // the third's length was kept, not decoded twice
  EXPECT_EQ(b.mb.size(), 1u);
  Bytes twelve = pattern(12);
  // The third chunk is write i = 2, whose payload is 10 + 2 = 12 bytes.
  EXPECT_EQ(b.mb.String(), std::string(twelve.begin(), twelve.end()));
  buf::ReadResult c = RunCo(io, r->ReadMultiBuffer());
  // Chunks 3..19 are 17 chunks, more than the limit of 16, so one is left for the next read.
  EXPECT_EQ(c.mb.size(), 16u) << "at most 16 chunks per read";
  buf::ReadResult d = RunCo(io, r->ReadMultiBuffer());
  EXPECT_EQ(d.mb.size(), 1u);
}

// What a peer announces: too-short lengths fail the stream, large ones are opened.
TEST(ChunkStream, HostileAndLargeLengths) {
  // Builds a plain-length chunk whose announced 2-byte big-endian length is set independently of
  // the body actually sealed with the zero nonce.
  auto sealed_chunk = [](size_t payload_len, uint32_t announce) {
    auto a = *Aead::New(AeadKind::Aes128Gcm, kKey);
    Bytes body = pattern(payload_len);
    body.resize(payload_len + 16);
    EXPECT_FALSE(a.Seal(Bytes(12, 0), {}, body, payload_len));
    Bytes wire = {static_cast<uint8_t>(announce >> 8), static_cast<uint8_t>(announce)};
    wire.insert(wire.end(), body.begin(), body.end());
    return wire;
  };
  struct Case {
    const char* name;
    Bytes wire;
    bool padding;
    std::string error;  // empty: the payload arrives whole
    // Lengths below the 16-byte tag fail. With padding, the first drawn length is 1, so 16 is
    // below the tag plus padding. 16399 and 65535 are above kSize but accepted, and 65535 is the
    // largest 2-byte value.
    size_t payload;
  } cases[] = {
      {"length 0", {0x00, 0x00}, false, "invalid chunk size: 0", 0},
      {"length 15", {0x00, 0x0F}, false, "invalid chunk size: 15", 0},
      {"length below overhead plus padding", sealed_chunk(1, 16), true, "invalid chunk size: 16", 0},
      {"length 16383 + 16 (a peer's big chunk)", sealed_chunk(16383, 16383 + 16), false, "", 16383},
      {"length 65535", sealed_chunk(65535 - 16, 65535), false, "", 65535 - 16},
      {"tampered body", [&] { Bytes w = sealed_chunk(100, 116); w[50] ^= 1; return w; }(), false,
       "message authentication failed", 0},
      {"cut short", [&] { Bytes w = sealed_chunk(100, 116); w.resize(60); return w; }(), false, "unexpected EOF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::shared_ptr<PaddingLengthGenerator> pad;
    if (c.padding) pad = std::make_shared<CountingPadding>();  // first padding length is 1
    Ends e(false, TransferType::Stream, nullptr, pad);
    auto r = e.reader({c.wire});
    Drained d = drain(io, *r);
    if (c.error.empty()) {
      EXPECT_EQ(d.all(), pattern(c.payload));
      EXPECT_TRUE(d.err.Same(buf::UnexpectedEof()) || d.err.Same(buf::eof())) << d.err.String();
    } else {
      EXPECT_TRUE(d.all().empty());
      // Failing chunks deliver no payload; the error message must contain the expected text.
      EXPECT_NE(d.err.String().find(c.error), std::string::npos) << d.err.String();
    }
  }
}

TEST(ChunkStream, PlainFraming) {
  asio::io_context io;
  auto wire = std::make_shared<Capture>();
  // Framing without authentication: each chunk is a 2-byte length and the raw payload.
  ChunkStreamWriter w(std::make_shared<PlainChunkSizeParser>(), wire);
  // An empty write is not the end of the stream; only WriteEndMarker ends it.
  ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer({})));
  EXPECT_TRUE(wire->all().empty());
  ASSERT_FALSE(RunCo(io, w.WriteEndMarker()));
  EXPECT_EQ(wire->all(), (Bytes{0x00, 0x00}));
  wire->calls.clear();
  Bytes payload = pattern(20000);
  ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer(MbOf(payload))));
  ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer({})));
  ASSERT_FALSE(RunCo(io, w.WriteEndMarker()));
  Bytes all = wire->all();
  // Three chunks with 2-byte lengths for the 20000 bytes; the empty write adds nothing, and the
  // end marker adds 2 bytes.
  EXPECT_EQ(all.size(), 20000u + 3 * 2 + 2);
  // 0 means no chunk limit. With 2, the reader reports eof after two chunks, which carry the first
  // 16384 bytes.
  for (uint32_t max_chunks : {0u, 2u}) {
    ChunkStreamReader r(std::make_shared<PlainChunkSizeParser>(), std::make_shared<Script>(std::deque<Bytes>{all}),
                        max_chunks);
    Drained d = drain(io, r);
    EXPECT_EQ(d.all(), max_chunks ? Bytes(payload.begin(), payload.begin() + 16384) : payload);
    EXPECT_TRUE(d.err.Same(buf::eof())) << d.err.String();
  }
}

}  // namespace
}  // namespace vexlo::common::crypto
