/*
 * Tests the TLS sniffer. SniffTLS takes whole records, and ReadClientHello takes bare handshake
 * messages. Inputs come from captured hex fixtures, or from Hello, which rebuilds a ClientHello
 * field by field so one length or name can be broken at a time. A test checks one of four
 * outcomes: a domain, NotEnoughInformation, NotClientHello or NotTlsHeader. NeedMoreData is
 * expected only from ReadClientHello on a name with a zero byte.
 */
#include "common/protocol/tls/sniff.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors/sentinels.h"
#include "support/hex_fixture.h"

namespace vexlo::common::protocol::tls {
namespace {

using vexlo::testing::Bytes;
using vexlo::testing::ReadHexLines;

// Appends v big-endian, keeping only its low 16 bits.
void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A ClientHello record built field by field so single fields can be broken.
struct Hello {
  std::string sni = "example.com";
  // Written as the type of the single server-name entry; the host name type is 0.
  uint8_t name_type = 0;
  bool with_sni = true;
  // Written as the declared length, but at most 32 bytes follow. So 33 declares one byte more than
  // is present.
  size_t session_id_len = 32;
  // Counts bytes, not suites, so an odd length can be produced.
  size_t suites_len = 4;
  // Added to the computed extensions length to make it wrong by that many bytes.
  int extensions_len_delta = 0;
  int sni_list_len_delta = 0;

  // The extensions are built first because the body has to carry their total length.
  Bytes handshake() const {
    Bytes exts;
    put16(exts, 0x002b);  // supported_versions
    put16(exts, 3);
    exts.insert(exts.end(), {0x02, 0x03, 0x04});
    if (with_sni) {
      put16(exts, 0x0000);
      // Extension data is the 2-byte list length plus a 1-byte type, a 2-byte name length and the
      // name. For "example.com" (11 bytes) that gives 16, and the list length gives 14.
      put16(exts, sni.size() + 5);
      put16(exts, static_cast<size_t>(static_cast<int>(sni.size() + 3) + sni_list_len_delta));
      exts.push_back(name_type);
      put16(exts, sni.size());
      exts.insert(exts.end(), sni.begin(), sni.end());
    }
    Bytes body = {0x03, 0x03};
    body.insert(body.end(), 32, 0xab);  // random
    body.push_back(static_cast<uint8_t>(session_id_len));
    body.insert(body.end(), std::min<size_t>(session_id_len, 32), 0xcd);
    put16(body, suites_len);
    for (size_t i = 0; i < suites_len; ++i) body.push_back(static_cast<uint8_t>(0x13 ^ i));
    body.insert(body.end(), {0x01, 0x00});  // compression: null
    put16(body, static_cast<size_t>(static_cast<int>(exts.size()) + extensions_len_delta));
    body.insert(body.end(), exts.begin(), exts.end());
    // Handshake header: type 1, then the body length in three bytes.
    Bytes msg = {0x01, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                 static_cast<uint8_t>(body.size())};
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
  }

  Bytes record() const {
    Bytes msg = handshake();
    // Record header: handshake content type and version bytes, then the message length in two
    // bytes.
    Bytes rec = {0x16, 0x03, 0x01};
    put16(rec, msg.size());
    rec.insert(rec.end(), msg.begin(), msg.end());
    return rec;
  }
};

TEST(SniffTLS, RealClientHellos) {
  struct {
    const char* file;
    const char* domain;
  } cases[] = {
      {"tests/common/protocol/tls/testdata/openssl_example_com.hex", "example.com"},
      {"tests/common/protocol/tls/testdata/chromium_test_example.hex", "test.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto lines = ReadHexLines(c.file);
    ASSERT_EQ(lines.size(), 1u);
    auto r = SniffTLS(lines[0]);
    ASSERT_TRUE(r.ok()) << r.error().String();
    EXPECT_EQ(r->Protocol(), "tls");
    EXPECT_EQ(r->Domain(), c.domain);
  }
}

// Three bytes do not reach the five-byte record header, so the sniffer cannot decide yet. The full
// record then succeeds.
TEST(SniffTLS, HelloSplitAfterThreeBytes) {
  Bytes rec = ReadHexLines("tests/common/protocol/tls/testdata/openssl_example_com.hex").at(0);
  auto first = SniffTLS(std::span(rec).first(3));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(errors::NotEnoughInformation()));
  auto both = SniffTLS(rec);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->Domain(), "example.com");
}

TEST(SniffTLS, EveryShorterPrefixWaits) {
  // Until the record is complete the sniffer only asks for more (and reads nothing beyond
  // the bytes it was given: each prefix is a separate allocation under ASan).
  Bytes rec = ReadHexLines("tests/common/protocol/tls/testdata/chromium_test_example.hex").at(0);
  for (size_t n = 0; n < rec.size(); ++n) {
    Bytes prefix(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = SniffTLS(prefix);
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_TRUE(r.error().Is(errors::NotEnoughInformation())) << n << ": " << r.error().String();
  }
}

// ReadClientHello takes the message without a record header. Every shorter prefix must fail and
// only the full message yields the name.
TEST(ReadClientHello, TruncatedMessagesNeverSucceed) {
  Bytes msg = Hello{}.handshake();
  for (size_t n = 0; n < msg.size(); ++n) {
    Bytes prefix(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(ReadClientHello(prefix).ok()) << n;
  }
  auto whole = ReadClientHello(msg);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "example.com");
}

enum class Want { domain, no_clue, not_hello, not_tls };

TEST(SniffTLS, MalformedHellos) {
  struct Case {
    const char* name;
    std::function<void(Hello&)> change;
    Want want;
  };
  // With the extensions in place, breaking the name gives NotClientHello, while a missing host
  // name gives NotTlsHeader. A declared session ID of 33 gives NotEnoughInformation.
  const Case cases[] = {
      {"plain", [](Hello&) {}, Want::domain},
      {"no session id", [](Hello& h) { h.session_id_len = 0; }, Want::domain},
      {"trailing dot", [](Hello& h) { h.sni = "example.com."; }, Want::not_hello},
      // On TCP the record is complete: a control byte or blank will not get better.
      {"zero byte in name", [](Hello& h) { h.sni = std::string("exa\0mple.com", 12); }, Want::not_hello},
      {"space in name", [](Hello& h) { h.sni = "exa mple.com"; }, Want::not_hello},
      {"control byte in name", [](Hello& h) { h.sni = "example.com\x1f"; }, Want::not_hello},
      {"empty name", [](Hello& h) { h.sni = ""; }, Want::not_hello},
      {"no server_name", [](Hello& h) { h.with_sni = false; }, Want::not_tls},
      {"only a non-host name type", [](Hello& h) { h.name_type = 1; }, Want::not_tls},
      {"session id too long", [](Hello& h) { h.session_id_len = 33; }, Want::no_clue},
      {"odd cipher suites length", [](Hello& h) { h.suites_len = 3; }, Want::not_hello},
      {"extensions length too short", [](Hello& h) { h.extensions_len_delta = -1; }, Want::not_hello},
      {"extensions length too long", [](Hello& h) { h.extensions_len_delta = 1; }, Want::not_hello},
      {"server name list length off", [](Hello& h) { h.sni_list_len_delta = -1; }, Want::not_hello},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hello h;
    c.change(h);
    auto r = SniffTLS(h.record());
    switch (c.want) {
      case Want::domain:
        ASSERT_TRUE(r.ok()) << r.error().String();
        EXPECT_EQ(r->Domain(), h.sni);
        break;
      case Want::no_clue:
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().Is(errors::NotEnoughInformation())) << r.error().String();
        break;
      case Want::not_hello:
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().Is(NotClientHello())) << r.error().String();
        // For NotClientHello the exact message text is checked as well.
        EXPECT_EQ(r.error().Message(), "not client hello");
        break;
      case Want::not_tls:
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().Is(NotTlsHeader())) << r.error().String();
        break;
    }
  }
}

TEST(ReadClientHello, ControlByteInNameAsksForMoreData) {
  // Bytes of a message still being assembled elsewhere (QUIC) may be unfilled zeros.
  Hello h;
  // The same zero byte that SniffTLS rejects as NotClientHello makes ReadClientHello ask for more
  // data.
  h.sni = std::string("exa\0mple.com", 12);
  auto r = ReadClientHello(h.handshake());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::NeedMoreData()));
  EXPECT_EQ(r.error().Message(), "protocol matches, but need more data to complete sniffing");
}

TEST(SniffTLS, NotTLSRecords) {
  // A non-handshake content type, a handshake with the wrong version byte, and plain HTTP text
  // must all fail as NotTlsHeader.
  for (Bytes b : {Bytes{0x17, 0x03, 0x03, 0x00, 0x10}, Bytes{0x16, 0x02, 0x00, 0x00, 0x00},
                  vexlo::testing::ToBytes("GET / HTTP/1.1\r\n")}) {
    auto r = SniffTLS(b);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(NotTlsHeader()));
    EXPECT_EQ(r.error().Message(), "not TLS header");
  }
  // Four bytes, one short of the record header, leave the verdict open.
  EXPECT_TRUE(SniffTLS(Bytes{0x16, 0x03, 0x01, 0x00}).error().Is(errors::NotEnoughInformation()));
}

}  // namespace
}  // namespace vexlo::common::protocol::tls
