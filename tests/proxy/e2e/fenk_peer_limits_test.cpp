// The real `fenk run` against peers that push the limits: datagrams of the largest size
// through a SOCKS 5 UDP association, and a request head trickled one byte per segment.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "proxy/http/server.h"
#include "raw_client.h"
#include "support/subprocess.h"

namespace vexlo::test {
namespace {

const std::string kFenk = std::string(VEXLO_BUILD_DIR) + "/fenk";

// `fenk run` with one inbound (given as JSON) and the direct outbound, listening on `port`.
Child start_fenk(const TempDir& dir, int port, const std::string& inbound) {
  write_file(dir / "config.json", R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                      std::to_string(port) + ", " + inbound + R"(}],
                                      "outbounds": [{"protocol": "freedom"}]})");
  return Child({kFenk, "run", "-c", dir / "config.json"}, {}, dir / "fenk.log");
}

TEST(FenkPeerLimits, LargestDatagramsRoundTripThroughSocksUdp) {
  ASSERT_EQ(run({"test", "-x", kFenk}).exit_code, 0) << "fenk not built";
  TempDir dir;
  const std::string client = std::string(VEXLO_SOURCE_DIR) + "/tests/proxy/e2e/socks_udp_client.py";
  Child echo({"python3", client, "echo-server", dir / "echo.port"}, {}, dir / "echo.log");
  ASSERT_TRUE(wait_until([&] { return !read_file(dir / "echo.port").empty(); })) << read_file(dir / "echo.log");
  std::string echo_port = read_file(dir / "echo.port");
  int port = free_tcp_port();
  Child engine = start_fenk(dir, port, R"("protocol": "socks", "settings": {"udp": true})");
  ASSERT_TRUE(wait_until([&] { return tcp_port_open("127.0.0.1", port); })) << read_file(dir / "fenk.log");
  // 65507 bytes is the largest IPv4 UDP payload; the SOCKS header takes 10 of them.
  auto r = run({"python3", client, "echo", std::to_string(port), echo_port, "100", "8183", "8193", "30000", "65497"}, {},
               std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << read_file(dir / "fenk.log");
  EXPECT_EQ(r.out, "ok 100\nok 8183\nok 8193\nok 30000\nok 65497\n");
  EXPECT_EQ(engine.stop(2), 0) << read_file(dir / "fenk.log");
}

TEST(FenkPeerLimits, RequestHeadTrickledOneBytePerSegment) {
  ASSERT_EQ(run({"test", "-x", kFenk}).exit_code, 0) << "fenk not built";
  TempDir dir;
  int port = free_tcp_port();
  Child engine = start_fenk(dir, port, R"("protocol": "http", "settings": {"accounts": [{"user": "u", "pass": "p"}]})");
  ASSERT_TRUE(wait_until([&] { return tcp_port_open("127.0.0.1", port); })) << read_file(dir / "fenk.log");
  // Just under the 64 KiB limit, without valid credentials: answered with the fixed 407
  // once the whole head has arrived.
  std::string head = "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n";
  for (int i = 0; head.size() < 65000; ++i) head += "X-Fill-" + std::to_string(i) + ": " + std::string(48, 'v') + "\r\n";
  head += "\r\n";
  RawClient c(port);
  ASSERT_TRUE(c.ok());
  int one = 1;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char ch : head) c.Send(std::string(1, ch));
  std::string reply = c.RecvUntil("\r\n\r\n");
  EXPECT_EQ(reply, proxy::http::kResponse407) << read_file(dir / "fenk.log");
  EXPECT_EQ(engine.stop(2), 0) << read_file(dir / "fenk.log");
}

}  // namespace
}  // namespace vexlo::test
