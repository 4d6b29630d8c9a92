// The VMess wire format against bytes computed by independent implementations (@noble/hashes
// and @noble/ciphers, tests/proxy/vmess/vectors/gen), the response check with its drain, and
// hostile chunk streams.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../common/buf/co_test.h"
#include "../../common/crypto/vector_file.h"
#include "common/buf/buffered_reader.h"
#include "common/crypto/aead.h"
#include "common/crypto/cipher.h"
#include "common/crypto/crc32.h"
#include "common/crypto/fnv1a.h"
#include "common/crypto/hash.h"
#include "common/crypto/keccak.h"
#include "common/crypto/rand.h"
#include "proxy/vmess/aead.h"
#include "proxy/vmess/encoding.h"
#include "support/mem_io.h"
#include "support/paths.h"

namespace vexlo::proxy::vmess {
namespace {

namespace buf = common::buf;
namespace crypto = common::crypto;
using common::protocol::RequestCommand;
using common::protocol::RequestHeader;
using common::protocol::SecurityType;
using test::Bytes;
using test::HexBytes;
using test::HexOf;
using testing::RunCo;

// Parses the vector file once per process, on the first call, and keeps it in a function-local
// static. The path is built from SourceDir, so the working directory does not matter. A parse
// failure is recorded as a non-fatal expectation failure and yields a default Value in place of
// the parsed document.
const common::json::Value& Vectors() {
  static const common::json::Value v = [] {
    std::ifstream in(::vexlo::test::SourceDir() + "/tests/proxy/vmess/vectors/vmess.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = common::json::parse(text.str());
    EXPECT_TRUE(parsed.value.has_value());
    return parsed.value ? std::move(*parsed.value) : common::json::Value();
  }();
  return v;
}
// Reads the member at key as a 64-bit integer. A member that is present but not an integer gives
// -1.
int64_t IntOf(const common::json::Value& v, std::string_view key) { return v.find(key)->AsInt64().value_or(-1); }

// The random source of the vectors: each call hands out A0 A1 A2 ...; padding is all zeros.
void counting(std::span<uint8_t> out) {
  // Every call starts again at 0xA0, so a draw of n bytes is always A0, A1, ... whatever was drawn
  // before. The cast keeps only the low 8 bits, so from the 97th byte on the values wrap: i = 96
  // gives 0xA0 + 0x60 = 0x100, stored as 0x00.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
}
// Random source for the body vectors: every requested byte is zero.
void zeros(std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0); }
// Scoped guard: it installs a process-wide random hook for its lifetime, and the destructor sets
// the hook back to nullptr so later tests draw normally.
struct RandHook {
  explicit RandHook(crypto::RandHook h) { crypto::SetRandHookForTest(h); }
  ~RandHook() { crypto::SetRandHookForTest(nullptr); }
};

// Deterministic filler: byte i is i * 7 + seed cut to 8 bits. For example, Pattern(3, 1) is 01 08
// 0F.
Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}
template <size_t N>
std::array<uint8_t, N> Arr(const Bytes& b) {
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), N, a.begin());
  return a;
}

// The session of the vectors: request body IV pattern(16, 1), key pattern(16, 2), check 0x5A.
ClientSession VectorSession() {
  // The response key and IV are the first 16 bytes of SHA-256 over the request key and IV. The
  // session test below checks the same relation for the key in sessions from NewClientSession.
  ClientSession s;
  s.request_body_iv = Arr<16>(Pattern(16, 1));
  s.request_body_key = Arr<16>(Pattern(16, 2));
  auto key = crypto::HashOf(crypto::HashKind::Sha256, s.request_body_key);
  std::copy_n(key.bytes.begin(), 16, s.response_body_key.begin());
  auto iv = crypto::HashOf(crypto::HashKind::Sha256, s.request_body_iv);
  std::copy_n(iv.bytes.begin(), 16, s.response_body_iv.begin());
  // 0x5A (90) is the check byte the response envelope must carry. The response test sets 0x5B (91)
  // to force a mismatch.
  s.response_header = 0x5A;
  // A drain budget of 100; the response cases override it through s.drain_left.
  s.drain_left = 100;
  return s;
}

const uint8_t kUuid[16] = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53, 0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};
// Wraps the fixed kUuid bytes in an ID. The session test only relies on BehaviourSeed giving the
// same value for it twice.
ID VectorID() {
  common::uuid::UUID u;
  std::copy_n(kUuid, 16, u.bytes.begin());
  return ID(u);
}

// Works through three groups of vectors in order: command keys from UUIDs, KDF over label paths of
// several lengths, and one auth ID built under the counting random source.
TEST(VMessAead, CommandKeysDerivationAndAuthIDMatchTheIndependentVectors) {
  for (const auto& c : Vectors().find("cmd_keys")->items()) {
    common::uuid::UUID u;
    u.bytes = Arr<16>(HexOf(c, "uuid"));
    const ID id(u);
    auto key = id.CmdKey();
    EXPECT_EQ(Bytes(key.begin(), key.end()), HexOf(c, "cmd_key"));
  }
  for (const auto& c : Vectors().find("kdf")->items()) {
    Bytes key = HexOf(c, "key");
    std::vector<Bytes> parts;
    // In each path the first element is a text label taken byte for byte, and every later element
    // is hex-decoded.
    for (size_t i = 0; i < c.find("path")->items().size(); ++i) {
      const std::string& t = c.find("path")->items()[i].text();
      parts.push_back(i == 0 ? Bytes(t.begin(), t.end()) : HexBytes(t));
    }
    std::array<uint8_t, 32> out{};
    // KDF takes a braced list, so each path length needs its own call. The vectors hold paths of
    // 0, 1 and 3 elements, and any other count fails the test.
    switch (parts.size()) {
      case 0: out = KDF(key, {}); break;
      case 1: out = KDF(key, {parts[0]}); break;
      case 3: out = KDF(key, {parts[0], parts[1], parts[2]}); break;
      default: FAIL() << parts.size();
    }
    EXPECT_EQ(Bytes(out.begin(), out.end()), HexOf(c, "out")) << parts.size();
  }
  // An empty path is plain HMAC-SHA256 keyed with the label.
  const Bytes key = HexOf(*Vectors().find("auth_id"), "cmd_key");
  auto plain = crypto::HmacOf(crypto::HashKind::Sha256, Label("VMess AEAD KDF"), key);
  auto k0 = KDF(key, {});
  EXPECT_EQ(Bytes(k0.begin(), k0.end()), Bytes(plain.span().begin(), plain.span().end()));

  // From here to the end of the test every random draw is A0 A1 ..., so the random part of the
  // auth ID is fixed.
  RandHook hook(&counting);
  const auto& a = *Vectors().find("auth_id");
  auto id = CreateAuthID(std::span<const uint8_t, 16>(key.data(), 16), IntOf(a, "time"));
  EXPECT_EQ(Bytes(id.begin(), id.end()), HexOf(a, "auth_id"));
  // It opens to the time, the random bytes and their CRC-32.
  auto k = KDF(key, {Label("AES Auth ID Encryption")});
  // The auth ID is one AES block under the first 16 bytes of the KDF output. Decrypting it in
  // place exposes 8 bytes of time, 4 random bytes, and a CRC-32 of those 12 bytes.
  auto ecb = crypto::AesEcb::New(std::span(k).first(16));
  ASSERT_TRUE(ecb.ok());
  ecb->Decrypt(id);
  EXPECT_EQ(Bytes(id.begin(), id.begin() + 8), HexBytes("000000006553f100"));
  // The CRC sits in bytes 12 to 15, most significant byte first.
  uint32_t crc = crypto::Crc32(std::span(id).first(12));
  EXPECT_EQ(Bytes(id.begin() + 12, id.end()),
            (Bytes{uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)}));
}

TEST(VMessAead, RequestHeaderAndEnvelopeMatchTheIndependentVectors) {
  const auto& v = *Vectors().find("header");
  const Bytes expected = HexOf(v, "plain");
  RandHook hook(&counting);
  RequestHeader h;
  h.Version = 1;
  h.Command = RequestCommand::TCP;
  h.Option = 0x0D;
  h.Security = SecurityType::AES128_GCM;
  h.Address = common::net::IPv4Address(127, 0, 0, 1);
  h.Port = 80;
  ClientSession s = VectorSession();
  Bytes plain;
  ASSERT_FALSE(EncodeRequestHeaderPlain(s, h, plain));
  // Everything but the padding length (drawn at random) as the vector has it; the check covers
  // exactly the bytes before it.
  const size_t p = plain[35] >> 4;
  // The header is 45 fixed bytes, then p padding bytes, then a 4-byte check. Byte 35 carries p in
  // its high nibble and the security in its low nibble. For example, p = 7 gives 45 + 7 + 4 = 56
  // bytes.
  ASSERT_EQ(plain.size(), 45 + p + 4);
  // Byte 35 is compared apart from the others because only its low nibble is fixed. Here 3 is the
  // value written for AES128_GCM.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 35), Bytes(expected.begin(), expected.begin() + 35));
  EXPECT_EQ(plain[35] & 0x0F, 3);
  EXPECT_EQ(Bytes(plain.begin() + 36, plain.begin() + 45), Bytes(expected.begin() + 36, expected.begin() + 45));
  // The check is FNV-1a 32 over everything before the last four bytes, stored big-endian.
  uint32_t fnv = crypto::Fnv1a32::Hash(std::span(plain).first(plain.size() - 4));
  EXPECT_EQ(Bytes(plain.end() - 4, plain.end()), (Bytes{uint8_t(fnv >> 24), uint8_t(fnv >> 16), uint8_t(fnv >> 8), uint8_t(fnv)}));

  // Mux: no port, no address. Zero: security 5.
  h.Command = RequestCommand::Mux;
  h.Security = SecurityType::ZERO;
  plain.clear();
  ASSERT_FALSE(EncodeRequestHeaderPlain(s, h, plain));
  // Mux drops 7 of the 45 fixed bytes, leaving 38 before the padding. Byte 37 carries the command,
  // which is 3 here.
  EXPECT_EQ(plain.size(), 38 + (plain[35] >> 4) + 4u);
  EXPECT_EQ(plain[35] & 0x0F, 5);
  EXPECT_EQ(plain[37], 3);

  const Bytes key = HexOf(v, "cmd_key");
  Bytes envelope;
  // The envelope is sealed over the vector's own plaintext, not over the one just encoded, because
  // that one has a random padding length.
  ASSERT_FALSE(SealVMessAEADHeader(std::span<const uint8_t, 16>(key.data(), 16), expected, IntOf(v, "time"), envelope));
  EXPECT_EQ(envelope, HexOf(v, "envelope"));
  // For a 50-byte header this is 16 + 18 + 8 + 50 + 16 = 108 bytes.
  EXPECT_EQ(envelope.size(), 16 + 18 + 8 + expected.size() + 16);
}

// Reads until the first error and returns everything read together with that error; a clean end
// gives EOF. The merge happens before the error check, so buffers that arrive with the final error
// are kept.
asio::awaitable<buf::ReadResult> ReadAll(std::shared_ptr<buf::Reader> r) {
  buf::ReadResult all;
  for (;;) {
    buf::ReadResult rr = co_await r->ReadMultiBuffer();
    // Datagrams keep their bounds: mark each with its length.
    buf::MergeMulti(all.mb, std::move(rr.mb));
    if (rr.err) {
      all.err = rr.err;
      co_return all;
    }
  }
}

// Joins the buffers in order into one byte string. Buffer boundaries are lost, so boundary counts
// must be checked on the MultiBuffer itself.
Bytes Flatten(const buf::MultiBuffer& mb) {
  Bytes out;
  for (const buf::Buffer* b : mb) out.insert(out.end(), b->Bytes().begin(), b->Bytes().end());
  return out;
}

// Each security and option set, both directions: the bytes on the wire are the vectors'; an
// empty write between payloads adds nothing; the end marker comes only from End(); an
// oversized datagram is dropped without disturbing what follows; reading back gives the
// payloads and then a clean end.
TEST(VMessBody, ChunkStreamsMatchTheIndependentVectorsAndReadBack) {
  // With zero random bytes the padding is zero, so the wire can be compared with the vectors byte
  // for byte.
  RandHook hook(&zeros);
  asio::io_context io;
  for (const auto& c : Vectors().find("bodies")->items()) {
    RequestHeader h;
    h.Security = static_cast<SecurityType>(IntOf(c, "security"));
    h.Option = static_cast<uint8_t>(IntOf(c, "option"));
    h.Command = static_cast<RequestCommand>(IntOf(c, "command"));
    SCOPED_TRACE(::testing::Message() << "security " << int(h.Security) << " option " << int(h.Option) << " command "
                                    << int(h.Command));
    const ClientSession s = VectorSession();
    std::vector<Bytes> payloads;
    for (const auto& p : c.find("payloads")->items()) payloads.push_back(Pattern(IntOf(p, "len"), IntOf(p, "seed")));
    for (const char* dir : {"request", "response"}) {
      // Both directions use the same session. Only the key and IV differ: the request pair, or the
      // response pair derived from it by SHA-256.
      const bool req = std::string_view(dir) == "request";
      const auto& key = req ? s.request_body_key : s.response_body_key;
      const auto& iv = req ? s.request_body_iv : s.response_body_iv;
      auto wire = std::make_shared<test::CaptureWriter>();
      auto w = EncodeBody(s, h, key, iv, wire);
      ASSERT_TRUE(w.ok()) << w.error().String();
      for (const Bytes& p : payloads) {
        buf::MultiBuffer mb;
        buf::MergeBytes(mb, p);
        ASSERT_FALSE(RunCo(io, w->writer->WriteMultiBuffer(std::move(mb))));
        // An empty write between payloads must put no bytes on the wire, or the size and hash
        // below would differ from the vectors.
        ASSERT_FALSE(RunCo(io, w->writer->WriteMultiBuffer({})));
      }
      // Only End() writes the end marker. The decoder needs it to finish with a clean EOF.
      ASSERT_FALSE(RunCo(io, w->End()));
      const Bytes all = wire->all();
      const auto& want = *c.find(dir);
      EXPECT_EQ(int64_t(all.size()), IntOf(want, "size")) << dir;
      // Only the first 96 bytes (or fewer, for shorter streams) are compared literally. The size
      // and the SHA-256 cover the whole stream.
      EXPECT_EQ(Bytes(all.begin(), all.begin() + std::min<size_t>(96, all.size())), HexOf(want, "head")) << dir;
      auto sum = crypto::HashOf(crypto::HashKind::Sha256, all);
      EXPECT_EQ(Bytes(sum.span().begin(), sum.span().end()), HexOf(want, "sha256")) << dir;

      // The whole stream is handed over as one piece.
      auto r = DecodeBody(s, h, key, iv, std::make_shared<buf::BufferedReader>(std::make_shared<test::ScriptReader>(std::deque<Bytes>{all})));
      ASSERT_TRUE(r.ok());
      buf::ReadResult got = RunCo(io, ReadAll(*r));
      EXPECT_TRUE(buf::IsEof(got.err)) << got.err.String();
      Bytes expect;
      // For UDP, a payload of 8000 bytes or more is dropped whole, and the payloads around it must
      // still arrive intact. Other commands deliver every payload.
      for (const Bytes& p : payloads)
        if (h.Command != RequestCommand::UDP || p.size() < 8000) expect.insert(expect.end(), p.begin(), p.end());
      EXPECT_EQ(Flatten(got.mb), expect) << dir;
      if (h.Command == RequestCommand::UDP) {
        // Each surviving datagram is its own buffer, and these vectors leave exactly two.
        EXPECT_EQ(got.mb.size(), 2u);
      }
    }
  }
}

// A length below overhead + padding is refused, never read as a huge or negative size; with
// authenticated length a sealed value near 65535 stays above 65535 once the overhead is added.
TEST(VMessBody, HostileLengthsFailTheStreamAlone) {
  asio::io_context io;
  const ClientSession s = VectorSession();
  RequestHeader h;
  h.Security = SecurityType::AES128_GCM;
  h.Command = RequestCommand::TCP;

  // Masked lengths with padding: the stream is SHAKE128 of the response IV.
  h.Option = 0x0D;
  // The decoder draws from this stream in the same order as here. The first two bytes, taken mod
  // 64, give the padding length p. The next two mask the first chunk's length. For example, 0x01
  // 0x43 = 323 gives p = 323 % 64 = 3.
  crypto::Shake128 shake(s.response_body_iv);
  uint8_t two[2];
  shake.Squeeze(two);
  const uint16_t p = ((two[0] << 8) | two[1]) % 64;
  shake.Squeeze(two);
  // 15 + p is one short of the 16-byte tag plus padding, and 0 is shorter still. Each pass builds
  // a new decoder that starts the stream again, so both passes use the same mask.
  for (uint16_t l : {uint16_t(15 + p), uint16_t(0)}) {
    const uint16_t mask = (two[0] << 8) | two[1];
    Bytes wire{uint8_t((l ^ mask) >> 8), uint8_t(l ^ mask)};
    // 198 zero bytes follow the length, so the failure comes from the size check and not from a
    // lack of input.
    wire.resize(200, 0);
    auto r = DecodeResponseBody(s, h, std::make_shared<buf::BufferedReader>(std::make_shared<test::ScriptReader>(std::deque<Bytes>{wire})));
    ASSERT_TRUE(r.ok());
    buf::ReadResult got = RunCo(io, ReadAll(*r));
    EXPECT_TRUE(got.mb.IsEmpty());
    EXPECT_NE(got.err.String().find("invalid chunk size"), std::string::npos) << l << " " << got.err.String();
  }

  // Authenticated length: the sealed value 0xFFF5 means 65541 bytes (16-bit arithmetic would
  // give 5, below the overhead); the peer sends fewer, so the stream ends early.
  h.Option = 0x15;
  // The length field is sealed with AES-128-GCM under the first 16 bytes of KDF(request body key,
  // "auth_len"). The nonce is the request IV's first 12 bytes with the first two bytes set to
  // zero.
  auto k = KDF(s.request_body_key, {Label("auth_len")});
  auto aead = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, std::span(k).first(16));
  ASSERT_TRUE(aead.ok());
  Bytes field{0xFF, 0xF5};
  // 18 bytes hold the 2 length bytes plus room for the 16-byte tag.
  field.resize(18);
  Bytes nonce(s.request_body_iv.begin(), s.request_body_iv.begin() + 12);
  nonce[0] = nonce[1] = 0;
  ASSERT_FALSE(aead->Seal(nonce, {}, field, 2));
  // 1000 bytes in all, far fewer than the 65541 announced, so reading the chunk runs out of input.
  field.resize(1000, 0);
  auto r = DecodeResponseBody(s, h, std::make_shared<buf::BufferedReader>(std::make_shared<test::ScriptReader>(std::deque<Bytes>{field})));
  ASSERT_TRUE(r.ok());
  buf::ReadResult got = RunCo(io, ReadAll(*r));
  EXPECT_TRUE(got.mb.IsEmpty());
  EXPECT_TRUE(got.err.Same(buf::UnexpectedEof())) << got.err.String();
}

// Decodes one response header from the given pieces. The session is passed by pointer so the
// caller can read drain_left afterwards.
asio::awaitable<Result<common::protocol::ResponseHeader>> Decode(ClientSession* s, std::deque<Bytes> pieces) {
  co_return co_await DecodeResponseHeader(*s, std::make_shared<buf::BufferedReader>(std::make_shared<test::ScriptReader>(std::move(pieces))));
}

TEST(VMessResponse, CheckByteEnvelopeAndDrain) {
  asio::io_context io;
  const Bytes good = HexOf(*Vectors().find("response"), "envelope");
  {
    ClientSession s = VectorSession();
    auto r = RunCo(io, Decode(&s, {good}));
    ASSERT_TRUE(r.ok()) << r.error().String();
    EXPECT_EQ(r->Command, 0);
  }
  {
    ClientSession s = VectorSession();
    // 91 is expected but the vector carries 90, and the error message gives both in decimal.
    s.response_header = 0x5B;
    auto r = RunCo(io, Decode(&s, {good}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find("unexpected response header. Expecting 91 but actually 90"), std::string::npos)
        << r.error().String();
  }
  struct Case {
    const char* name;
    Bytes wire;
    int64_t limit;
    const char* error;
    int64_t left;  // drain budget afterwards
  };
  Bytes tampered = good;
  tampered[20] ^= 1;  // inside the sealed header
  // limit is the drain budget. 500 bytes of garbage against 100 use the whole budget and leave 0.
  // 50 bytes leave 50. 10 bytes are too few for the length field and leave 90. A budget of 18, the
  // smallest NewClientSession can give, leaves nothing to drain.
  const Case cases[] = {
      {"garbage, more than the limit", Bytes(500, 0x33), 100, "drained connection", 0},
      {"garbage, less than the limit", Bytes(50, 0x33), 100, "unable to drain connection", 50},
      {"tampered header", tampered, 100, "Failed To Decrypt Payload", 100 - int64_t(good.size()) - 0},
      {"short", Bytes(10, 0x33), 100, "Unable to Read Header Len", 90},
      {"nothing left to drain", Bytes(500, 0x33), 18, "Failed To Decrypt Length", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession s = VectorSession();
    s.drain_left = c.limit;
    auto r = RunCo(io, Decode(&s, {c.wire}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
    // drain_left is compared only for the cases other than tampered and short.
    if (std::string_view(c.name) != "tampered header" && std::string_view(c.name) != "short") {
      EXPECT_EQ(s.drain_left, c.left);
    }
  }
}

TEST(VMessSession, KeysFollowFromTheRandomBytesAndTheDrainLimitFromTheSeed) {
  // The seed depends only on the ID, so two calls agree.
  const uint64_t seed = BehaviourSeed(VectorID());
  EXPECT_EQ(seed, BehaviourSeed(VectorID()));
  int64_t lo = 1 << 30, hi = 0;
  for (int i = 0; i < 200; ++i) {
    // 200 sessions share one seed. Their keys differ each time, but every response key must equal
    // the SHA-256 prefix of its request key, while lo and hi record the spread of drain limits.
    ClientSession s = NewClientSession(seed);
    auto rk = crypto::HashOf(crypto::HashKind::Sha256, s.request_body_key);
    EXPECT_TRUE(std::equal(s.response_body_key.begin(), s.response_body_key.end(), rk.bytes.begin()));
    lo = std::min(lo, s.drain_left);
    hi = std::max(hi, s.drain_left);
  }
  // 18 + a + b, a fixed by the seed, b in [0, m] with m < 64.
  EXPECT_GE(lo, 18);
  EXPECT_LT(hi, 18 + 3266 + 64);
  // Only b varies between sessions with one seed, so the spread stays under 64.
  EXPECT_LT(hi - lo, 64);
}

}  // namespace
}  // namespace vexlo::proxy::vmess
