// Malformed and hostile clients get the SOCKS reply or a clean close, and nothing else is
// disturbed.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "fenk_engine.h"
#include "peers.h"
#include "raw_client.h"
#include "support/hex_fixture.h"

namespace vexlo::test {
namespace {

using vexlo::testing::FromHex;

struct Exchange {
  const char* name;
  std::vector<uint8_t> send;
  std::vector<uint8_t> reply;  // expected bytes before the close
  bool half_close = true;      // the client stops sending after its bytes
};

std::vector<uint8_t> PortBytes(int port) { return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}; }

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BadInput, RepliesOrCleanCloseAndTheEngineCarriesOn) {
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  FenkEngine e;
  FenkEngine pw(EngineDoc::Password());
  ASSERT_TRUE(e.ok() && pw.ok()) << e.log() << pw.log();
  std::mt19937 rng(42);
  std::vector<uint8_t> junk(3000);
  for (auto& b : junk) b = static_cast<uint8_t>(rng());
  junk[0] = 0x05;  // SOCKS with one method nobody offers, then garbage
  junk[1] = 0x01;
  junk[2] = 0x7f;
  std::vector<uint8_t> junk_http = junk;
  junk_http[0] = 'X';  // no SOCKS version: the HTTP proxy reads it
  std::string long_name = std::string(296, 'a') + ".com";
  auto socks4a_long = cat(FromHex("0401 0050 00000001 00"), std::vector<uint8_t>(long_name.begin(), long_name.end()));
  socks4a_long.push_back(0);
  auto gateway = cat(FromHex("05000001 7f000001"), PortBytes(e.port()));

  const Exchange cases[] = {
      {"random bytes after a SOCKS 5 greeting", junk, FromHex("05ff")},
      {"random bytes for the HTTP proxy", junk_http, {}},
      {"truncated greeting", FromHex("0502 00"), {}},
      {"truncated request", FromHex("050100 050100 03"), FromHex("0500")},
      {"unknown command", FromHex("050100 05090001 7f000001 0050"), FromHex("0500 05070001 00000000 0000"), false},
      {"BIND", FromHex("050100 05020001 7f000001 0050"), FromHex("0500 05070001 00000000 0000"), false},
      {"RESOLVE", FromHex("050100 05f00003 076578616d706c65 0000"), FromHex("0500 05070001 00000000 0000"), false},
      {"no SOCKS version: the HTTP proxy reads it", FromHex("0901"), {}},
      {"300-byte SOCKS 4a domain", socks4a_long, FromHex("005a000000000000"), false},
      {"zero-length SOCKS 5 domain", FromHex("050100 05010003 00 0050"), FromHex("0500"), false},
      {"CONNECT to a closed port", FromHex("050100 05010001 7f000001 0001"), cat(FromHex("0500"), gateway), false},
  };
  for (const auto& c : cases) {
    RawClient client(e.port());
    ASSERT_TRUE(client.ok());
    client.Send(c.send);
    if (c.half_close) client.ShutdownWrite();
    bool closed = false;
    auto got = client.RecvAll(&closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(got, c.reply) << c.name << "\n" << e.log();
  }
  {
    RawClient client(pw.port());
    client.Send(FromHex("050100"));
    bool closed = false;
    EXPECT_EQ(client.RecvAll(&closed), FromHex("05ff"));
    EXPECT_TRUE(closed);
  }
  // Good clients are still served, on the same engine.
  auto ok = run({"curl", "-sS", "--max-time", "30", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()),
                 "http://127.0.0.1:" + std::to_string(n.port) + "/index.html"});
  EXPECT_EQ(ok.out, "hello from nginx\n");
}

// A client that connects and leaves at once is a health check: no warning, no error.
TEST(BadInput, ConnectAndLeaveIsNotAnError) {
  FenkEngine e(EngineDoc().WithLoglevel("info"));
  ASSERT_TRUE(e.ok()) << e.log();
  { RawClient probe(e.port()); }
  // A second connection behind it, answered once the engine has read the first.
  RawClient c(e.port());
  c.Send(FromHex("050100"));
  EXPECT_EQ(c.Recv(2), FromHex("0500"));
  // The probe may sit on another io thread than the second client: wait for its line.
  EXPECT_TRUE(WaitUntil([&] { return e.log().find("likely health check connection") != std::string::npos; }))
      << e.log();
  EXPECT_EQ(e.stop(), 0);
  std::string log = e.log();
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    if (l.find(" started") != std::string::npos) continue;
    EXPECT_TRUE(l.find("[Warning]") == std::string::npos && l.find("[Error]") == std::string::npos) << l;
  }
}

}  // namespace
}  // namespace vexlo::test
