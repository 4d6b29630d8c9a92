// The Vision flow's framing and inner-TLS detection: padded frames against bytes written down
// by hand from the frame layout, unframing across arbitrary cuts, the TLS filter (including a
// server hello whose session ID runs past the buffer), the record checks and the writer's
// decisions when to stop padding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proxy/vless/vision.h"
#include "support/hex_fixture.h"

namespace vexlo::proxy::vless {
namespace {

namespace buf = common::buf;
using Bytes = std::vector<uint8_t>;

const UserId kId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const std::string kIdHex = "00112233445566778899aabbccddeeff";

using vexlo::testing::FromHex;
std::string Hex(std::span<const uint8_t> b) { return vexlo::testing::ToHex(b); }
std::string Zeros(size_t n) { return std::string(2 * n, '0'); }
buf::BufferPtr Buf(const Bytes& b) {
  auto p = buf::Buffer::New();
  p->Write(std::span<const uint8_t>(b));
  return p;
}
buf::BufferPtr Buf(const std::string& s) { return Buf(Bytes(s.begin(), s.end())); }
Bytes Flatten(const buf::MultiBuffer& mb) {
  Bytes out;
  for (buf::Buffer* b : mb) out.insert(out.end(), b->Bytes().begin(), b->Bytes().end());
  return out;
}

// Deterministic stand-ins for the random source: R(n) = min(k, n - 1).
template <uint32_t K>
uint32_t Fixed(uint32_t n) { return n == 0 ? 0 : std::min(K, n - 1); }

struct Trace {
  std::vector<std::string> lines;
  VisionTrace fn = [this](std::string_view s) { lines.emplace_back(s); };
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Frame: [ID] command(1) content length(2, big-endian) padding length(2, big-endian) content zeros.
TEST(VisionPadding, GoldenFrames) {
  Bytes hello(517, 0x16);
  struct Case {
    std::string name;
    Bytes content;  // empty with `none`: padding only
    bool none;
    VisionCommand cmd;
    bool with_id, long_padding;
    Testseed seed;
    RandFn rand;
    std::string want;
  } cases[] = {
      // Padding only, defaults, R(500) = 0: 0 + 900 - 0 = 900 = 0x0384 zeros.
      {"padding-only", {}, true, VisionCommand::kContinue, true, true, {}, Fixed<0>,
       kIdHex + "00" "0000" "0384" + Zeros(900)},
      // A 517-byte client hello (0x0205), R(500) = 7: 7 + 900 - 517 = 390 = 0x0186.
      {"client-hello", hello, false, VisionCommand::kContinue, true, true, {}, Fixed<7>,
       kIdHex + "00" "0205" "0186" + Hex(hello) + Zeros(390)},
      // No ID any more, short padding R(256) = 5, command end.
      {"short", FromHex("616263"), false, VisionCommand::kEnd, false, false, {}, Fixed<5>,
       "01" "0003" "0005" "616263" + Zeros(5)},
      // Long padding asked for, but the content is at the threshold: short padding.
      {"threshold", Bytes(900, 0xab), false, VisionCommand::kDirect, false, true, {}, Fixed<3>,
       "02" "0384" "0003" + Hex(Bytes(900, 0xab)) + Zeros(3)},
      // 8000 bytes of content leave room for 171 bytes of padding only (255 wanted).
      {"clamped", Bytes(8000, 1), false, VisionCommand::kContinue, false, false, {}, Fixed<255>,
       "00" "1f40" "00ab" + Hex(Bytes(8000, 1)) + Zeros(171)},
      // A target below the content length gives no padding, never a negative length.
      {"low-target", Bytes(500, 2), false, VisionCommand::kContinue, false, true, Testseed{{900, 500, 100, 256}}, Fixed<0>,
       "00" "01f4" "0000" + Hex(Bytes(500, 2))},
      // Configured parameters: 100 + R(10) = 100 + 9 - 4 = 105 = 0x0069.
      {"testseed", FromHex("01020304"), false, VisionCommand::kContinue, false, true, Testseed::From({50, 10, 100, 7}),
       Fixed<9>, "00" "0004" "0069" "01020304" + Zeros(105)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UserId> id;
    if (c.with_id) id = kId;
    auto frame = MirtPadding(c.none ? nullptr : Buf(c.content), c.cmd, id, c.long_padding, c.seed, nullptr, c.rand);
    EXPECT_EQ(Hex(frame->Bytes()), c.want);
    EXPECT_FALSE(id.has_value()) << "the ID goes into one frame only";
    EXPECT_LE(frame->Len(), buf::kSize);
  }
  // Fewer than four parameters keep the defaults.
  EXPECT_EQ(Testseed::From({1, 2, 3}).v, (std::array<uint32_t, 4>{900, 500, 900, 256}));
}

// The secure source stays within the documented ranges.
TEST(VisionPadding, RandomLengthsStayInRange) {
  for (int i = 0; i < 200; ++i) {
    std::optional<UserId> id = kId;
    auto f = MirtPadding(nullptr, VisionCommand::kContinue, id, true, {});
    int pad = f->Byte(19) << 8 | f->Byte(20);
    ASSERT_GE(pad, 900);
    ASSERT_LT(pad, 1400);
    auto s = MirtPadding(Buf("x"), VisionCommand::kContinue, id, false, {});
    ASSERT_LT(s->Byte(3) << 8 | s->Byte(4), 256);
  }
}

// Three frames (the last one "end") and plain bytes after them, cut at every position into
// two reads: the content comes out whole and in order, the trailing bytes unchanged.
TEST(VisionUnpadding, FramesSplitAnywhere) {
  std::string wire_hex = kIdHex + "00" "0005" "0003" + Hex(Bytes{'h', 'e', 'l', 'l', 'o'}) + Zeros(3) +
                         "00" "0000" "0002" + Zeros(2) +  // padding only
                         "01" "0005" "0001" + Hex(Bytes{'w', 'o', 'r', 'l', 'd'}) + Zeros(1) +
                         Hex(Bytes{'R', 'A', 'W'});
  Bytes wire = FromHex(wire_hex);
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    TrafficState st(kId);
    VisionHalf h;
    std::string out;
    for (auto piece : {Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)), Bytes(wire.begin() + static_cast<long>(cut), wire.end())}) {
      if (piece.empty()) continue;
      auto r = MirtUnpadding(Buf(piece), st, h);
      out += r->String();
    }
    // A cut inside the first 21 bytes hands the first piece on untouched (it cannot be
    // recognised yet): only the cuts from 21 on reassemble.
    if (cut == 0 || cut >= 21) {
      EXPECT_EQ(out, "helloworldRAW");
      EXPECT_EQ(h.current_command, 1);
      EXPECT_EQ(h.remaining_command, -1);
    }
  }
}

TEST(VisionUnpadding, InitialStatePassesForeignBytes) {
  struct Case {
    std::string name;
    Bytes in;
  } cases[] = {
      {"short", FromHex(kIdHex + "00000000")},                              // 20 bytes: too short
      {"other id", FromHex("ff" + kIdHex.substr(2) + "0000010000" "41")},   // first byte differs
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficState st(kId);
    VisionHalf h;
    auto r = MirtUnpadding(Buf(c.in), st, h);
    EXPECT_EQ(Hex(r->Bytes()), Hex(c.in));
    EXPECT_EQ(h.remaining_command, -1);
  }
}

// A completed block decides how the reader goes on; "direct" on a connection without a record
// layer beneath (a packet session) ends the padding like "end" and never switches.
TEST(VisionReaderState, CommandsAndPacketSessions) {
  struct Case {
    int command;
    bool direct_allowed;
    bool within, direct;
  } cases[] = {
      {0, true, true, false}, {1, true, false, false}, {2, true, false, true}, {2, false, false, false}, {7, true, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.command << " " << c.direct_allowed);
    TrafficState st(kId);
    VisionHalf h;
    std::string wire = kIdHex + "0" + std::to_string(c.command) + "0001" "0000" "41";
    auto r = MirtUnpadding(Buf(FromHex(wire)), st, h);
    EXPECT_EQ(r->String(), "A");
    Trace t;
    UpdateReaderState(h, c.direct_allowed, 22, &t.fn);
    EXPECT_EQ(h.within_padding_buffers, c.within);
    EXPECT_EQ(h.reader_direct_copy, c.direct);
    if (c.command == 7) {
      EXPECT_TRUE(t.has("MirtRead unknown command 7"));
    }
  }
}

// An inner TLS server hello record: header 16 03 03 LEN, handshake type 02, length(3),
// version 03 03, random(32), session ID length s at offset 43, the session ID, the cipher at
// 44+s, compression, extensions (possibly supported_versions 00 2b 00 02 03 04).
Bytes ServerHello(uint16_t cipher, bool tls13, uint8_t sid_len = 32) {
  Bytes body = {0x02, 0, 0, 0, 0x03, 0x03};
  body.insert(body.end(), 32, 0x5a);
  body.push_back(sid_len);
  body.insert(body.end(), sid_len, 0x77);
  body.push_back(static_cast<uint8_t>(cipher >> 8));
  body.push_back(static_cast<uint8_t>(cipher));
  body.push_back(0);
  Bytes ext = {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  ext.insert(ext.end(), 32, 0x42);
  if (tls13) ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  size_t hl = body.size() - 4;
  body[2] = static_cast<uint8_t>(hl >> 8);
  body[3] = static_cast<uint8_t>(hl);
  Bytes rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

TEST(VisionFilter, InnerServerHellos) {
  struct Case {
    std::string name;
    uint16_t cipher;
    bool tls13;
    bool enable;
    std::string log;
  } cases[] = {
      {"aes128gcm", 0x1301, true, true, "MirtFilterTls found tls 1.3! "},
      {"chacha", 0x1303, true, true, "TLS_CHACHA20_POLY1305_SHA256"},
      {"ccm8", 0x1305, true, false, "TLS_AES_128_CCM_8_SHA256"},
      {"old", 0xc02f, true, false, "Old cipher: c02f"},
      {"tls12", 0xc02f, false, false, "MirtFilterTls found tls 1.2! "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficState st(kId);
    Trace t;
    buf::MultiBuffer mb(Buf(ServerHello(c.cipher, c.tls13)));
    MirtFilterTls(mb, st, &t.fn);
    EXPECT_EQ(st.cipher, c.cipher);
    EXPECT_TRUE(st.is_tls && st.is_tls12_or_above);
    EXPECT_EQ(st.enable_mirt, c.enable);
    EXPECT_EQ(st.number_of_packet_to_filter, 0);
    EXPECT_TRUE(t.has(c.log));
  }
}

// A server hello split over two buffers: the first is inconclusive, the second decides.
TEST(VisionFilter, ServerHelloOverTwoBuffers) {
  Bytes sh = ServerHello(0x1302, true);
  TrafficState st(kId);
  Trace t;
  buf::MultiBuffer first(Buf(Bytes(sh.begin(), sh.begin() + 80)));
  MirtFilterTls(first, st, &t.fn);
  EXPECT_TRUE(t.has("MirtFilterTls inconclusive server hello 80 "));
  EXPECT_EQ(st.number_of_packet_to_filter, 7);
  buf::MultiBuffer second(Buf(Bytes(sh.begin() + 80, sh.end())));
  MirtFilterTls(second, st, &t.fn);
  EXPECT_TRUE(st.enable_mirt);
  EXPECT_EQ(st.number_of_packet_to_filter, 0);
}

// The peer chooses the session ID length: with s = 255 the cipher would sit at 299-300, far
// past a 79-byte buffer. Bytes that happen to lie there in the buffer's storage (here a
// tempting 13 01) must not be taken; the hello counts as a short one.
TEST(VisionFilter, SessionIdPastTheBufferIsNotRead) {
  Bytes sh = ServerHello(0x1301, true, 32);
  Bytes head(sh.begin(), sh.begin() + 79);
  head[43] = 255;
  // Put the supported_versions pattern inside the 79 bytes so that a wrong cipher would count.
  std::memcpy(head.data() + 60, "\x00\x2b\x00\x02\x03\x04", 6);
  auto b = buf::Buffer::New();
  auto tail = b->tail();
  std::memcpy(tail.data(), head.data(), head.size());
  tail[299] = 0x13;
  tail[300] = 0x01;
  b->commit(79);
  TrafficState st(kId);
  Trace t;
  buf::MultiBuffer mb(std::move(b));
  MirtFilterTls(mb, st, &t.fn);
  EXPECT_EQ(st.cipher, 0);
  EXPECT_FALSE(st.enable_mirt);
  EXPECT_TRUE(t.has("MirtFilterTls short server hello, tls 1.2 or older? 79 "));
  // With s = 32 the same buffer size holds the cipher (46 + 32 = 78 bytes needed).
  TrafficState ok(kId);
  buf::MultiBuffer full(Buf(Bytes(sh.begin(), sh.begin() + 79)));
  MirtFilterTls(full, ok, nullptr);
  EXPECT_EQ(ok.cipher, 0x1301);
}

TEST(VisionFilter, ClientHelloAndCountdown) {
  TrafficState st(kId);
  Trace t;
  buf::MultiBuffer mb(Buf(FromHex("160301020001" "00")));
  MirtFilterTls(mb, st, &t.fn);
  EXPECT_TRUE(st.is_tls);
  EXPECT_FALSE(st.is_tls12_or_above);
  EXPECT_TRUE(t.has("MirtFilterTls found tls client hello! 7"));
  for (int i = 0; i < 7; ++i) {
    buf::MultiBuffer x(Buf("plain"));
    MirtFilterTls(x, st, &t.fn);
  }
  EXPECT_EQ(st.number_of_packet_to_filter, 0);
  EXPECT_TRUE(t.has("MirtFilterTls stop filtering5"));
}

TEST(VisionRecords, IsCompleteRecord) {
  struct Case {
    std::vector<std::string> pieces;
    bool want;
  } cases[] = {
      {{"1703030002aabb"}, true},
      {{"1703030002aa"}, false},
      {{"1703030000"}, false},
      {{"140303000101"}, false},
      {{}, true},
      {{"17030300", "02aa", "bb1703030001", "cc"}, true},  // records cut across buffers
      {{"1703030001cc17"}, false},
  };
  for (auto& c : cases) {
    buf::MultiBuffer mb;
    for (auto& p : c.pieces) mb.push_back(Buf(FromHex(p)));
    EXPECT_EQ(IsCompleteRecord(mb), c.want) << ::testing::PrintToString(c.pieces);
  }
}

TEST(VisionRecords, Reshape) {
  struct Case {
    int32_t len;
    int32_t pattern_at;  // -1: none
    std::vector<int32_t> want;
  } cases[] = {
      {8171, 8000, {8000, 171}}, {8171, -1, {4096, 4075}}, {8170, 100, {8170}}, {8192, 10, {4096, 4096}},
      {8192, 8171, {8171, 21}},
  };
  for (auto& c : cases) {
    Bytes b(static_cast<size_t>(c.len), 0x41);
    if (c.pattern_at >= 0) std::memcpy(b.data() + c.pattern_at, "\x17\x03\x03", 3);
    buf::MultiBuffer mb(Buf(b));
    auto out = ReshapeMultiBuffer(std::move(mb));
    std::vector<int32_t> sizes;
    for (buf::Buffer* x : out) sizes.push_back(x->Len());
    EXPECT_EQ(sizes, c.want) << c.len << " " << c.pattern_at;
    EXPECT_EQ(Flatten(out), b);
  }
}

// Unframes everything `PadOutgoing` produced, as the peer would.
std::string Unframe(const buf::MultiBuffer& mb, VisionHalf& h) {
  TrafficState st(kId);
  std::string out;
  for (buf::Buffer* b : mb) out += MirtUnpadding(Buf(Bytes(b->Bytes().begin(), b->Bytes().end())), st, h)->String();
  return out;
}

// The writer inside an inner TLS 1.3 connection: client hello padded long with the ID, then
// (after the reader's filter saw the server hello) complete application-data records end the
// padding with "direct" on the last buffer, or "end" when the suite does not allow the switch
// or the connection beneath has no record layer.
TEST(VisionWriterFraming, InnerTls13) {
  struct Case {
    uint16_t cipher;
    bool direct_allowed;
    int last_command;
  } cases[] = {{0x1301, true, 2}, {0x1305, true, 1}, {0x1301, false, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    TrafficState st(kId);
    VisionHalf& h = st.outbound;
    std::optional<UserId> id = kId;
    Bytes ch = FromHex("160301000401020304");
    buf::MultiBuffer first(Buf(ch));
    MirtFilterTls(first, st);
    auto framed = PadOutgoing(std::move(first), st, h, id, {}, c.direct_allowed, nullptr, Fixed<0>);
    ASSERT_EQ(framed.size(), 1u);
    EXPECT_EQ(Hex(framed[0]->Bytes().first(21)), kIdHex + "00" "0009" + "037b");  // 900 - 9 = 0x037b
    EXPECT_TRUE(h.is_padding);

    buf::MultiBuffer sh(Buf(ServerHello(c.cipher, true)));
    MirtFilterTls(sh, st);  // the reader's side of the same state
    Bytes app = FromHex("1703030003aabbcc" "1703030001dd");
    buf::MultiBuffer data;
    data.push_back(Buf(Bytes(app.begin(), app.begin() + 8)));
    data.push_back(Buf(Bytes(app.begin() + 8, app.end())));
    auto out = PadOutgoing(std::move(data), st, h, id, {}, c.direct_allowed, nullptr, Fixed<0>);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->Byte(0), 0);  // continue
    EXPECT_EQ(out[1]->Byte(0), c.last_command);
    EXPECT_FALSE(h.is_padding);
    EXPECT_EQ(h.writer_direct_copy, c.last_command == 2);
    VisionHalf peer;
    peer.remaining_command = 5;  // the ID went with the first frame
    EXPECT_EQ(Unframe(out, peer), std::string(app.begin(), app.end()));
  }
}

// Plain traffic: short padding, and once the filter is nearly done the frame says "end" and
// the rest of the same write goes out unframed.
TEST(VisionWriterFraming, PlainTrafficEndsPadding) {
  TrafficState st(kId);
  VisionHalf& h = st.outbound;
  std::optional<UserId> id = kId;
  for (int i = 0; i < 6; ++i) {
    buf::MultiBuffer mb(Buf("GET / HTTP/1.1\r\n"));
    MirtFilterTls(mb, st);
    auto out = PadOutgoing(std::move(mb), st, h, id, {}, true, nullptr, Fixed<1>);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->Byte(i == 0 ? 16 : 0), 0) << i;
    EXPECT_TRUE(h.is_padding);
  }
  buf::MultiBuffer mb;
  mb.push_back(Buf("last framed"));
  mb.push_back(Buf("sent as is"));
  MirtFilterTls(mb, st);
  EXPECT_LE(st.number_of_packet_to_filter, 1);
  auto out = PadOutgoing(std::move(mb), st, h, id, {}, true, nullptr, Fixed<1>);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Hex(out[0]->Bytes()), "01" "000b" "0001" + Hex(Bytes{'l', 'a', 's', 't', ' ', 'f', 'r', 'a', 'm', 'e', 'd'}) + "00");
  EXPECT_EQ(out[1]->String(), "sent as is");
  EXPECT_FALSE(h.is_padding);
}

}  // namespace
}  // namespace vexlo::proxy::vless
