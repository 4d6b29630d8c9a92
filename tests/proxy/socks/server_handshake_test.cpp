/*
 * Checks the SOCKS server handshake and the SOCKS 5 UDP header codec. ServerHandshake takes the
 * client's bytes through Advance, which returns a Step with a kind (need more, done or failed),
 * reply bytes to send, an error and how many input bytes it consumed. The caller drops the
 * consumed bytes and calls again once more arrive. Each table case is replayed with three piece
 * sizes, so results must not depend on how the input is split. After kDone, request() and
 * username() expose what was parsed, and bytes past the request stay unconsumed for the payload.
 */
#include "proxy/socks/server_handshake.h"

#include <gtest/gtest.h>

#include "proxy/socks/udp_packet.h"
#include "support/hex_fixture.h"

namespace vexlo::proxy::socks {
namespace {

using vexlo::testing::Bytes;
using vexlo::testing::FromHex;

// Config left at its default auth type, with UDP ASSOCIATE enabled only when asked.
std::shared_ptr<ServerConfig> noauth(bool udp = false) {
  auto c = std::make_shared<ServerConfig>();
  c->udp_enabled = udp;
  return c;
}

// Password auth with a single account, and UDP enabled.
std::shared_ptr<ServerConfig> password() {
  auto c = std::make_shared<ServerConfig>();
  c->auth_type = AuthType::PASSWORD;
  c->accounts["user"] = "pass";
  c->udp_enabled = true;
  return c;
}

const common::net::Destination kGateway = common::net::TCPDestination(common::net::IPv4Address(127, 0, 0, 1), 10808);

// What run() gathers over all Advance calls: the last kind, the replies joined in order, the
// failure text and the total bytes consumed.
struct Outcome {
  ServerHandshake::Step::Kind kind;
  Bytes reply;
  std::string error;
  size_t consumed = 0;
};

// Feeds the input in pieces of `step` bytes (as a slow client would send it), collecting replies.
Outcome run(std::shared_ptr<const ServerConfig> config, const Bytes& input, size_t step = 1 << 20) {
  ServerHandshake hs(config, kGateway, common::net::IPv4Address(192, 0, 2, 1));
  Outcome o;
  Bytes pending;
  size_t fed = 0;
  while (true) {
    size_t n = std::min(step, input.size() - fed);
    pending.insert(pending.end(), input.begin() + static_cast<long>(fed), input.begin() + static_cast<long>(fed + n));
    fed += n;
    auto s = hs.Advance(pending);
    o.reply.insert(o.reply.end(), s.reply.begin(), s.reply.end());
    // Consumed bytes are dropped so the next call sees only the unconsumed input plus the new
    // piece, as a socket buffer would.
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(s.consumed));
    o.consumed += s.consumed;
    o.kind = s.kind;
    if (s.kind == ServerHandshake::Step::kFailed) o.error = s.error.String();
    // Stops on a final kind; on kNeedMore it stops only once the whole input has been offered,
    // leaving the kind at kNeedMore.
    if (s.kind != ServerHandshake::Step::kNeedMore || fed == input.size()) return o;
  }
}

TEST(SocksHandshake, RepliesByteForByte) {
  // An empty expected error matches any text, since find of an empty string returns 0.
  struct Case {
    const char* name;
    std::shared_ptr<ServerConfig> config;
    const char* input;
    ServerHandshake::Step::Kind kind;
    const char* reply;
    const char* error = "";
  } cases[] = {
      {"noauth greeting and CONNECT to a domain", noauth(), "050100" "05010003" "0b6578616d706c652e636f6d01bb",
       ServerHandshake::Step::kDone, "0500" "05000001 7f000001 2a38"},
      {"password greeting against noauth", noauth(), "050102", ServerHandshake::Step::kFailed, "05ff",
       "no matching auth method"},
      {"noauth greeting against password", password(), "050100", ServerHandshake::Step::kFailed, "05ff",
       "no matching auth method"},
      {"good password", password(), "05020002" "010475736572047061737305010001c000020100 50",
       ServerHandshake::Step::kDone, "0502 0100 05000001 7f000001 2a38"},
      {"bad password", password(), "050102" "0104757365720478787878", ServerHandshake::Step::kFailed, "0502 01ff",
       "invalid username or password"},
      {"UDP ASSOCIATE disabled", noauth(), "050100 05030001 00000000 0000", ServerHandshake::Step::kFailed,
       "0500 05070001 00000000 0000", "UDP is not enabled."},
      {"UDP ASSOCIATE announces the connection's local address", noauth(true), "050100 05030001 00000000 0000",
       ServerHandshake::Step::kDone, "0500 05000001 c0000201 2a38"},
      {"BIND", noauth(), "050100 05020001 00000000 0000", ServerHandshake::Step::kFailed,
       "0500 05070001 00000000 0000", "TCP bind is not supported."},
      {"RESOLVE is refused", noauth(), "050100 05f00003 076578616d706c65 0000", ServerHandshake::Step::kFailed,
       "0500 05070001 00000000 0000", "unknown command 240"},
      {"RESOLVE_PTR is refused", noauth(), "050100 05f10001 01020304 0000", ServerHandshake::Step::kFailed,
       "0500 05070001 00000000 0000", "unknown command 241"},
      {"unknown command", noauth(), "050100 05090001", ServerHandshake::Step::kFailed, "0500 05070001 00000000 0000",
       "unknown command 9"},
      {"unknown address type", noauth(), "050100 05010009 0102", ServerHandshake::Step::kFailed, "0500",
       "failed to read address"},
      {"zero-length domain", noauth(), "050100 05010003 00 0050", ServerHandshake::Step::kFailed, "0500",
       "failed to read address"},
      {"domain with a space", noauth(), "050100 05010003 03612062 0050", ServerHandshake::Step::kFailed, "0500",
       "failed to read address"},
      {"unknown version", noauth(), "0601", ServerHandshake::Step::kFailed, "", "unknown Socks version: 6"},
      {"SOCKS 4 CONNECT", noauth(), "0401 0050 7f000001 00", ServerHandshake::Step::kDone, "005a000000000000"},
      {"SOCKS 4a CONNECT", noauth(), "0401 01bb 00000001 6964 00 6578616d706c652e636f6d 00",
       ServerHandshake::Step::kDone, "005a000000000000"},
      {"SOCKS 4 BIND", noauth(), "0402 0050 7f000001 00", ServerHandshake::Step::kFailed, "005b000000000000",
       "unsupported command: 2"},
      {"SOCKS 4 in password mode", password(), "0401", ServerHandshake::Step::kFailed, "005b000000000000",
       "socks 4 is not allowed when auth is required."},
      {"SOCKS 4a empty domain", noauth(), "0401 0050 00000001 00 00", ServerHandshake::Step::kFailed,
       "005b000000000000", "failed to read domain for socks 4a"},
      {"SOCKS 4a blank domain", noauth(), "0401 0050 00000001 00 200a 00", ServerHandshake::Step::kFailed,
       "005b000000000000", "failed to read domain for socks 4a"},
      // 4a domains follow the SOCKS 5 rules: a line feed or a space is no part of a name.
      {"SOCKS 4a domain with a line feed", noauth(), "0401 0050 00000001 00 610a62 00", ServerHandshake::Step::kFailed,
       "005b000000000000", "invalid domain name"},
      {"SOCKS 4a domain with a space", noauth(), "0401 0050 00000001 00 612062 00", ServerHandshake::Step::kFailed,
       "005b000000000000", "invalid domain name"},
  };
  for (const auto& c : cases) {
    // Steps of 1 and 3 bytes force kNeedMore inside fields and at their boundaries; the large step
    // hands over everything at once.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      Outcome o = run(c.config, FromHex(c.input), step);
      EXPECT_EQ(o.kind, c.kind) << c.name << " step " << step << " " << o.error;
      EXPECT_EQ(o.reply, FromHex(c.reply)) << c.name << " step " << step;
      EXPECT_NE(o.error.find(c.error), std::string::npos) << c.name << ": " << o.error;
    }
  }
}

TEST(SocksHandshake, RequestAndPayloadAfterIt) {
  auto c = password();
  ServerHandshake hs(c, kGateway, common::net::LocalHostIP());
  // One buffer holds the whole exchange plus payload; a single Advance runs through every stage
  // and stops at the end of the request.
  Bytes in = FromHex("050102 0104757365720470617373 05010003 0b6578616d706c652e636f6d01bb 474554");
  auto s = hs.Advance(in);
  ASSERT_EQ(s.kind, ServerHandshake::Step::kDone);
  EXPECT_EQ(in.size() - s.consumed, 3u);  // "GET" stays for the payload
  EXPECT_EQ(hs.request().Address, common::net::DomainAddress("example.com"));
  EXPECT_EQ(hs.request().Port, 443);
  EXPECT_EQ(hs.request().Version, 5);
  EXPECT_EQ(hs.username(), "user");

  ServerHandshake v4(noauth(), kGateway, common::net::LocalHostIP());
  Bytes a4 = FromHex("0401 1f90 00000009 00 3132372e302e302e31 00");
  ASSERT_EQ(v4.Advance(a4).kind, ServerHandshake::Step::kDone);
  EXPECT_EQ(v4.request().Address, common::net::IPv4Address(127, 0, 0, 1));  // a 4a name that is an IP
  EXPECT_EQ(v4.request().Port, 8080);
}

TEST(SocksHandshake, Socks4FieldsAreBounded) {
  auto c = noauth();
  Bytes in = FromHex("0401 0050 00000001");
  // kMaxSocks4Field bytes of user ID with no terminating zero exceed the field bound, so the
  // handshake fails instead of waiting for more.
  in.insert(in.end(), kMaxSocks4Field, 'a');
  Outcome o = run(c, in);
  EXPECT_EQ(o.kind, ServerHandshake::Step::kFailed);
  EXPECT_NE(o.error.find("buffer overrun"), std::string::npos) << o.error;
  // A 300-byte 4a domain fits and is taken as written.
  ServerHandshake hs(c, kGateway, common::net::LocalHostIP());
  Bytes d = FromHex("0401 0050 00000001 00");
  // 296 + 4 = 300 bytes, longer than the 255 that a SOCKS 5 domain length byte allows, yet
  // accepted for 4a.
  std::string name = std::string(296, 'a') + ".com";
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(0);
  ASSERT_EQ(hs.Advance(d).kind, ServerHandshake::Step::kDone);
  EXPECT_EQ(hs.request().Address.Domain(), name);
}

TEST(SocksUDP, DecodeAndEncode) {
  // Two reserved bytes, fragment 0, type 1, four IPv4 octets and port 53 make 10 header bytes
  // before the payload.
  auto ok = DecodeUDPPacket(FromHex("0000 00 01 08080808 0035 abcd"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->destination, common::net::UDPDestination(common::net::IPv4Address(8, 8, 8, 8), 53));
  EXPECT_EQ(ok->header_length, 10u);
  // A nonzero fragment number is refused rather than reassembled.
  EXPECT_NE(DecodeUDPPacket(FromHex("0000 01 01 08080808 0035 ab")).error().String().find("discarding fragmented payload."),
            std::string::npos);
  // Too few bytes remain for even a minimal address.
  EXPECT_NE(DecodeUDPPacket(FromHex("0000 00 01")).error().String().find("insufficient length of packet."),
            std::string::npos);
  // Type 5 is no known address type.
  EXPECT_NE(DecodeUDPPacket(FromHex("0000 00 05 0102")).error().String().find("failed to read UDP header"),
            std::string::npos);

  Bytes data(65000, 0x5a);
  auto enc = EncodeUDPPacket(common::net::UDPDestination(common::net::IPv4Address(1, 2, 3, 4), 53), data);
  ASSERT_TRUE(enc.ok());
  // Encoding prefixes the same 10-byte layout, so 65000 payload bytes give 65010.
  EXPECT_EQ((*enc)->Len(), 10 + 65000);
  EXPECT_EQ(Bytes((*enc)->Bytes().begin(), (*enc)->Bytes().begin() + 10), FromHex("000000 01 01020304 0035"));
  // A reply that cannot fit in one datagram is refused, not cut.
  Bytes huge(65530, 1);
  // 65530 + 10 = 65540 bytes, more than a 16-bit UDP length can express, while 65010 passed above.
  EXPECT_FALSE(EncodeUDPPacket(common::net::UDPDestination(common::net::IPv4Address(1, 2, 3, 4), 53), huge).ok());
}

}  // namespace
}  // namespace vexlo::proxy::socks
