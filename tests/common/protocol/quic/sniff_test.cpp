/*
 * Checks the QUIC sniffer. First come known-answer tests for the Initial key derivation and the
 * varint reader. Then SniffQUIC is fed datagrams read from hex fixtures: alone, joined in either
 * order, and mutated. Every input goes through sniff, which copies it into a heap buffer of
 * exactly that size. The results checked are a domain, NeedMoreData while a ClientHello is still
 * incomplete, or a definite error matched by sentinel or by message text.
 */
#include "common/protocol/quic/sniff.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "common/errors/sentinels.h"
#include "common/protocol/quic/initial_protection.h"
#include "common/protocol/quic/varint.h"
#include "support/hex_fixture.h"

namespace vexlo::common::protocol::quic {
namespace {

using vexlo::testing::Bytes;
using vexlo::testing::Concat;
using vexlo::testing::FromHex;

// Returns one Bytes per line of the named file under the QUIC testdata directory. Callers check
// the line count before they index into it.
std::vector<Bytes> fixture(const std::string& name) {
  return vexlo::testing::ReadHexLines("tests/common/protocol/quic/testdata/" + name);
}

// Sniffs a copy of exactly the given bytes, so ASan sees any read past the end.
Result<SniffResult> sniff(const Bytes& b) {
  // An empty input still gets a one-byte allocation, so the pointer is valid. The span keeps size
  // zero, so that byte is never part of the input.
  auto copy = std::make_unique<uint8_t[]>(b.size() ? b.size() : 1);
  std::copy(b.begin(), b.end(), copy.get());
  return SniffQUIC(std::span<const uint8_t>(copy.get(), b.size()));
}

// A failed ASSERT here returns only from this helper, but gtest still records the failure against
// the calling test.
void ExpectDomain(const Result<SniffResult>& r, std::string_view domain) {
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(r->Protocol(), "quic");
  EXPECT_EQ(r->Domain(), domain);
}

// Matches the sentinel with Is rather than comparing the text, so an error that wraps the sentinel
// still passes.
void ExpectError(const Result<SniffResult>& r, const Error& sentinel) {
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sentinel)) << r.error().String();
}

// Derives the client Initial key, IV and header-protection key from a fixed connection ID and
// compares each with its expected bytes. HeaderProtectionMask returns a falsy error on success.
// Only five mask bytes are compared: header protection uses one for the first byte and at most
// four for the packet number.
TEST(QuicInitialKeys, Rfc9001AppendixA) {
  auto keys = ClientInitialKeys(kVersion1, FromHex("8394c8f03e515708"));
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(Bytes(keys->key.begin(), keys->key.end()), FromHex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(Bytes(keys->iv.begin(), keys->iv.end()), FromHex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(Bytes(keys->hp.begin(), keys->hp.end()), FromHex("9f50449e04a0e810283a1e9933adedd2"));
  std::array<uint8_t, 16> mask;
  auto sample = FromHex("d1b1c98dd7689fb8ec11d242b123dc9b");
  ASSERT_FALSE(HeaderProtectionMask(*keys, std::span<const uint8_t, 16>(sample.data(), 16), mask));
  EXPECT_EQ(Bytes(mask.begin(), mask.begin() + 5), FromHex("437b9aec36"));
}

// Each case is decoded whole and must advance pos by its full encoded length. The same bytes minus
// the last one must then fail and leave pos at 0, so a failed read consumes nothing.
TEST(QuicVarint, Lengths) {
  struct {
    const char* hex;
    uint64_t value;
    size_t len;
  } cases[] = {{"25", 37, 1}, {"7bbd", 15293, 2}, {"9d7f3e7d", 494878333, 4},
               {"c2197c5eff14e88c", 151288809941952652ull, 8}};
  for (const auto& c : cases) {
    Bytes b = FromHex(c.hex);
    size_t pos = 0;
    EXPECT_EQ(ReadVarint(b, pos), c.value);
    EXPECT_EQ(pos, c.len);
    Bytes cut(b.begin(), b.end() - 1);
    pos = 0;
    EXPECT_FALSE(ReadVarint(cut, pos));
    EXPECT_EQ(pos, 0u);
  }
}

// Each fixture file holds exactly one datagram that carries a whole ClientHello by itself.
TEST(SniffQUIC, SinglePacketFixtures) {
  struct {
    const char* file;
    const char* domain;
  } cases[] = {
      {"rfc9001_client_initial.hex", "example.com"},
      {"draft29.hex", "draft29.example"},
      {"coalesced.hex", "coalesced.example"},  // a 0-RTT packet is skipped
      {"empty_dcid.hex", "empty-dcid.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = fixture(c.file);
    ASSERT_EQ(d.size(), 1u);
    ExpectDomain(sniff(d[0]), c.domain);
  }
}

// Either datagram alone gives NeedMoreData. Both orders of concatenation give the domain, so
// reassembly follows CRYPTO offsets, not arrival order.
TEST(SniffQUIC, ClientHelloAcrossTwoDatagrams) {
  auto d = fixture("split.hex");
  ASSERT_EQ(d.size(), 2u);
  ExpectError(sniff(d[0]), errors::NeedMoreData());
  ExpectError(sniff(d[1]), errors::NeedMoreData());
  ExpectDomain(sniff(Concat({&d[0], &d[1]})), "split.example");
  ExpectDomain(sniff(Concat({&d[1], &d[0]})), "split.example");
}

TEST(SniffQUIC, ChromiumInitials) {
  // Chromium cuts its ClientHello into CRYPTO frames in shuffled order over two Initial
  // packets; datagrams 3 and 4 are a retransmission cut differently.
  auto d = fixture("chromium_initial.hex");
  ASSERT_EQ(d.size(), 4u);
  // No single datagram, original or retransmitted, is enough on its own.
  for (const auto& one : d) ExpectError(sniff(one), errors::NeedMoreData());
  ExpectDomain(sniff(Concat({&d[0], &d[1]})), "test.example");
  ExpectDomain(sniff(Concat({&d[2], &d[3]})), "test.example");
  ExpectDomain(sniff(Concat({&d[1], &d[0]})), "test.example");
  // Pieces of the two differently cut transmissions combine by offset. Pairing 0 with 3 covers the
  // whole hello, while 0 with 2 still lacks bytes.
  ExpectDomain(sniff(Concat({&d[0], &d[3]})), "test.example");
  ExpectError(sniff(Concat({&d[0], &d[2]})), errors::NeedMoreData());
}

TEST(SniffQUIC, NoBytesOfAnEarlierCallShowThrough) {
  // The first call fills the whole ClientHello; the second datagram alone leaves a gap
  // that must stay a gap rather than show the earlier bytes.
  auto d = fixture("chromium_initial.hex");
  // Each SniffQUIC call starts from nothing. After a complete parse, d[2] and d[0] alone must
  // still report NeedMoreData.
  ExpectDomain(sniff(Concat({&d[0], &d[1]})), "test.example");
  ExpectError(sniff(d[2]), errors::NeedMoreData());
  ExpectError(sniff(d[0]), errors::NeedMoreData());
}

// Each fixture must fail with exactly this message rather than asking for more data.
TEST(SniffQUIC, DefiniteErrors) {
  struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"crypto_overflow.hex", "short buffer"},
      {"truncated_frame.hex", "unexpected end of stream"},
      {"stream_frame.hex", "not initial packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = sniff(fixture(c.file).at(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(SniffQUIC, ControlByteInServerNameKeepsWaiting) {
  // Inside QUIC the hello is only read once it is complete, and a failed read leaves the
  // decision to later datagrams: the sniffer keeps asking for more.
  ExpectError(sniff(fixture("control_sni.hex").at(0)), errors::NeedMoreData());
}

// Reads the file on every call, so each case mutates its own copy.
Bytes RfcPacket() { return fixture("rfc9001_client_initial.hex").at(0); }

// want is a sentinel checked with Is, and message is exact text; either may be absent. In "length
// below 4", 0x40 0x03 is the two-byte varint form of 3. "no room for the sample" sets the length
// to 19, one short of the 20 needed: the 16-byte sample starts 4 bytes past the packet number.
// "dcid beyond the data" keeps 12 bytes but declares a 200-byte connection ID.
TEST(SniffQUIC, HeaderFaults) {
  const Bytes rfc = RfcPacket();
  // Header: c0 | 00000001 | 08 8394c8f03e515708 | 00 | 00 (token) | 449e (length) | pn...
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const Error* want;
    const char* message = nullptr;
  };
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, &errors::NotEnoughInformation()},
      {"short header", [](Bytes& b) { b[0] = 0x40; }, &NotInitialPacket()},
      {"fixed bit clear", [](Bytes& b) { b[0] = 0x80; }, &NotInitialPacket()},
      {"version 2", [](Bytes& b) { b[1] = 0x6b; b[2] = 0x33; b[3] = 0x43; b[4] = 0xcf; }, &NotQuic()},
      {"version negotiation", [](Bytes& b) { b[1] = b[2] = b[3] = b[4] = 0; }, &NotQuic()},
      {"length below 4", [](Bytes& b) { b[16] = 0x40; b[17] = 0x03; }, &NotQuic()},
      {"no room for the sample", [](Bytes& b) { b[16] = 0x40; b[17] = 19; }, &NotQuic()},
      {"length beyond the data", [](Bytes& b) { b[16] = 0x7f; b[17] = 0xff; }, &errors::NotEnoughInformation()},
      {"token beyond the data", [](Bytes& b) { b[15] = 0x7f; }, &NotQuic()},
      {"dcid beyond the data", [](Bytes& b) { b.resize(12); b[5] = 200; }, &NotQuic()},
      {"ciphertext changed", [](Bytes& b) { b[100] ^= 1; }, nullptr, "message authentication failed"},
      {"tag changed", [](Bytes& b) { b.back() ^= 0x80; }, nullptr, "message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = rfc;
    c.change(b);
    auto r = sniff(b);
    ASSERT_FALSE(r.ok());
    if (c.want) {
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().String();
    }
    if (c.message) {
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(SniffQUIC, NonInitialPacketsOnlyWait) {
  Bytes b = RfcPacket();
  // The token-length byte at index 15 is removed so the Handshake header still parses. With no
  // Initial seen, the sniffer can only wait.
  b[0] = 0xe0;  // Handshake type: no token field, skipped without decryption
  b.erase(b.begin() + 15);
  ExpectError(sniff(b), errors::NeedMoreData());
}

// First, every strict prefix, from empty up, must fail. The random phases ignore the verdict and
// only exercise bounds; seed 1 makes failures reproducible.
TEST(SniffQUIC, TruncatedAndMutatedInputStayInBounds) {
  // Every prefix and single-byte corruptions of real packets: whatever the verdict, no
  // read leaves the given bytes (ASan) and only intact packets give a result.
  auto chromium = fixture("chromium_initial.hex");
  const Bytes two = Concat({&chromium[0], &chromium[1]});
  for (const Bytes& base : {RfcPacket(), two}) {
    for (size_t n = 0; n < base.size(); ++n)
      EXPECT_FALSE(sniff(Bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(n))).ok()) << n;
  }
  std::mt19937 rng(1);
  const Bytes rfc = RfcPacket();
  for (int i = 0; i < 3000; ++i) {
    Bytes b = rfc;
    size_t at = rng() % 64;  // the header and the first frames
    b[at] = static_cast<uint8_t>(rng());
    // Every third mutation is also truncated, possibly down to zero bytes.
    if (i % 3 == 0) b.resize(rng() % b.size());
    (void)sniff(b);
  }
  for (int i = 0; i < 3000; ++i) {
    Bytes b(rng() % 300);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Random bodies are forced to look like a long-header version-1 packet, so they reach the
    // decryption path instead of being rejected at once.
    if (!b.empty()) b[0] |= 0xc0;
    if (b.size() > 5) b[1] = b[2] = b[3] = 0, b[4] = 1;
    (void)sniff(b);
  }
}

}  // namespace
}  // namespace vexlo::common::protocol::quic
