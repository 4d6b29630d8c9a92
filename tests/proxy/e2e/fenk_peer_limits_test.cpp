// The real `fenk run` against peers that push the limits: datagrams of the largest size
// through a SOCKS 5 UDP association, and a request head trickled one byte per segment.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <sstream>

#include "proxy/http/server.h"
#include "raw_client.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

const std::string kFenk = ::vexlo::test::BuildDir() + "/fenk";

// `fenk run` with one inbound (given as JSON) and the direct outbound, listening on `port`.
Child StartFenk(const TempDir& dir, int port, const std::string& inbound) {
  WriteFile(dir / "config.json", R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                      std::to_string(port) + ", " + inbound + R"(}],
                                      "outbounds": [{"protocol": "freedom"}]})");
  return Child({kFenk, "run", "-c", dir / "config.json"}, {}, dir / "fenk.log");
}

TEST(FenkPeerLimits, LargestDatagramsRoundTripThroughSocksUdp) {
  ASSERT_EQ(run({"test", "-x", kFenk}).exit_code, 0) << "fenk not built";
  TempDir dir;
  const std::string client = ::vexlo::test::SourceDir() + "/tests/proxy/e2e/socks_udp_client.py";
  Child echo({"python3", client, "echo-server", dir / "echo.port"}, {}, dir / "echo.log");
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir / "echo.port").empty(); })) << ReadFile(dir / "echo.log");
  std::string echo_port = ReadFile(dir / "echo.port");
  int port = FreeTcpPort();
  Child engine = StartFenk(dir, port, R"("protocol": "socks", "settings": {"udp": true})");
  ASSERT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); })) << ReadFile(dir / "fenk.log");
  // 65507 bytes is the largest IPv4 UDP payload; the SOCKS header takes 10 of them.
  auto r = run({"python3", client, "echo", std::to_string(port), echo_port, "100", "8183", "8193", "30000", "65497"}, {},
               std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << ReadFile(dir / "fenk.log");
  EXPECT_EQ(r.out, "ok 100\nok 8183\nok 8193\nok 30000\nok 65497\n");
  EXPECT_EQ(engine.stop(2), 0) << ReadFile(dir / "fenk.log");
}

TEST(FenkPeerLimits, RequestHeadTrickledOneBytePerSegment) {
  ASSERT_EQ(run({"test", "-x", kFenk}).exit_code, 0) << "fenk not built";
  TempDir dir;
  int port = FreeTcpPort();
  Child engine = StartFenk(dir, port, R"("protocol": "http", "settings": {"accounts": [{"user": "u", "pass": "p"}]})");
  ASSERT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); })) << ReadFile(dir / "fenk.log");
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
  EXPECT_EQ(reply, proxy::http::kResponse407) << ReadFile(dir / "fenk.log");
  EXPECT_EQ(engine.stop(2), 0) << ReadFile(dir / "fenk.log");
}

// A user name with a line feed (and the target it names) reaches the access and info logs
// escaped: it cannot forge a log line of its own.
TEST(FenkPeerLimits, PeerTextCannotForgeLogLines) {
  ASSERT_EQ(run({"test", "-x", kFenk}).exit_code, 0) << "fenk not built";
  TempDir dir;
  int port = FreeTcpPort(), open_port = FreeTcpPort();
  const std::string forged = "from 6.6.6.6:1 accepted tcp:forged.test:80";
  WriteFile(dir / "config.json", R"({"log": {"loglevel": "info", "access": ")" + dir / "access.log" +
                                      R"(", "error": ")" + dir / "error.log" + R"("},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "socks",
      "settings": {"auth": "password", "accounts": [{"user": "u\n)" + forged + R"(", "pass": "p"}]}},
      {"listen": "127.0.0.1", "port": )" + std::to_string(open_port) + R"(, "protocol": "socks"}],
    "outbounds": [{"protocol": "freedom"}]})");
  Child engine({kFenk, "run", "-c", dir / "config.json"}, {}, dir / "fenk.log");
  ASSERT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", port) && TcpPortOpen("127.0.0.1", open_port); }))
      << ReadFile(dir / "fenk.log");
  const std::string user = "u\n" + forged;
  RawClient c(port);
  ASSERT_TRUE(c.ok());
  c.Send(std::string("\x05\x01\x02", 3));
  ASSERT_EQ(c.Recv(2), (std::vector<uint8_t>{5, 2}));
  c.Send(std::string("\x01") + static_cast<char>(user.size()) + user + "\x01p");
  ASSERT_EQ(c.Recv(2), (std::vector<uint8_t>{1, 0}));
  // The access line names the user; a SOCKS 4a name with a line feed fails in the info log.
  c.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 10));
  (void)c.Recv(10);
  RawClient bad(open_port);
  bad.Send(std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00", 9) + "x\n" + forged + std::string(1, '\0'));
  (void)bad.RecvAll();
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(dir / "access.log").find("forged.test") != std::string::npos &&
           ReadFile(dir / "error.log").find("forged.test") != std::string::npos;
  }))
      << ReadFile(dir / "access.log") << ReadFile(dir / "error.log");
  EXPECT_EQ(engine.stop(2), 0);
  for (const char* name : {"access.log", "error.log"}) {
    std::istringstream lines(ReadFile(dir / name));
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_NE(line.rfind(forged, 0), 0u) << name << ": " << line;
      if (line.find(forged) != std::string::npos) {
        EXPECT_EQ(line.find(forged), line.find("\\n" + forged) + 2) << name << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace vexlo::test
