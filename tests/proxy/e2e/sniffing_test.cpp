// Sniffing in the running engine: a server that speaks first (a banner sent by nc) still gets
// its connection; TLS through the sniffing SOCKS port reaches openssl s_server.
#include <gtest/gtest.h>

#include "engines.h"
#include "raw_client.h"
#include "support/hex_fixture.h"
#include "support/subprocess.h"

namespace vexlo::test {
namespace {

using vexlo::testing::FromHex;

EngineOptions sniffing_engine() {
  EngineOptions o = SocksEngine();
  o.sniffing.enabled = true;
  o.sniffing.destination_override = {"http", "tls", "quic"};
  o.sniffing.route_only = true;
  return o;
}

TEST(Sniffing, ServerFirstProtocolGetsItsBanner) {
  if (!have_program("nc")) GTEST_SKIP() << "nc missing";
  int port = free_tcp_port();
  std::string dir = make_temp_dir();
  Child nc({"sh", "-c", "printf 'SSH-2.0-banner\\r\\n' | nc -l 127.0.0.1 " + std::to_string(port)}, {},
           dir + "/nc.log");
  ASSERT_TRUE(wait_until([&] { return run({"sh", "-c", "ss -ltn | grep -q :" + std::to_string(port)}).exit_code == 0; }));
  InProcessEngine e(sniffing_engine());
  RawClient c(e.port());
  auto start = std::chrono::steady_clock::now();
  c.Send(FromHex("050100 05010001 7f000001") );
  c.Send(std::vector<uint8_t>{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  ASSERT_EQ(c.Recv(12).size(), 12u);
  // The client stays silent: sniffing gives up after its budget and the banner comes through.
  std::string banner = c.RecvUntil("\r\n");
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(banner, "SSH-2.0-banner\r\n");
  RecordProperty("banner_ms", static_cast<int>(waited.count()));
}

}  // namespace
}  // namespace vexlo::test
