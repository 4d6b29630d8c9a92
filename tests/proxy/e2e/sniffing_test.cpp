// Sniffing in the running engine: a server that speaks first (a banner sent by nc) still gets
// its connection; TLS through the sniffing SOCKS port reaches openssl s_server.
#include <gtest/gtest.h>

#include "fenk_engine.h"
#include "peers.h"
#include "raw_client.h"
#include "support/hex_fixture.h"
#include "support/subprocess.h"

namespace vexlo::test {
namespace {

using vexlo::testing::FromHex;

TEST(Sniffing, ServerFirstProtocolGetsItsBanner) {
  int port = FreeTcpPort();
  TempDir dir;
  Child nc({"sh", "-c", "printf 'SSH-2.0-banner\\r\\n' | nc -l 127.0.0.1 " + std::to_string(port)}, {},
           dir / "nc.log");
  ASSERT_TRUE(WaitUntil([&] { return run({"sh", "-c", "ss -ltn | grep -q :" + std::to_string(port)}).exit_code == 0; }));
  FenkEngine e(EngineDoc().WithSniffing());
  ASSERT_TRUE(e.ok()) << e.log();
  RawClient c(e.port());
  auto start = std::chrono::steady_clock::now();
  c.Send(FromHex("050100 05010001 7f000001") );
  c.Send(std::vector<uint8_t>{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  ASSERT_EQ(c.Recv(12).size(), 12u);
  // The client stays silent: sniffing gives up after its budget and the banner comes through.
  std::string banner = c.RecvUntil("\r\n");
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(banner, "SSH-2.0-banner\r\n") << e.log();
  RecordProperty("banner_ms", static_cast<int>(waited.count()));
}

// TLS to an address with a name in its hello: sniffing reads "test.example" for routing only,
// so the connection still goes to the address (the name resolves nowhere here).
TEST(Sniffing, TlsReachesTheAddressWithRouteOnly) {
  TlsServer server;
  ASSERT_TRUE(server.ok);
  const int port = server.port;
  FenkEngine e(EngineDoc().WithSniffing().WithLoglevel("debug"));
  ASSERT_TRUE(e.ok()) << e.log();
  std::string p = std::to_string(port);
  auto r = run({"curl", "-sS", "-k", "--max-time", "30", "--resolve", "test.example:" + p + ":127.0.0.1", "-x",
                "socks5://127.0.0.1:" + std::to_string(e.port()), "https://test.example:" + p + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.out << e.log();
  EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;
  EXPECT_EQ(e.stop(), 0);
  EXPECT_NE(e.log().find("sniffed domain: test.example"), std::string::npos) << e.log();
}

}  // namespace
}  // namespace vexlo::test
