// The Shadowsocks 2022 outbound of the real engine against a test server written from the wire
// format (tests/proxy/shadowsocks_2022/ss2022_server.py: BLAKE3 from b3sum, AEADs from
// python3-cryptography): curl -> SOCKS inbound -> our outbound -> that server -> nginx (and a
// UDP echo), for every method; a server whose answers are stale or echo another salt is
// refused; identity headers pick one user out of several.
#include <gtest/gtest.h>

#include <string>

#include "fenk_engine.h"
#include "peers.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

const std::string kUdpClient = ::vexlo::test::SourceDir() + "/tests/proxy/e2e/socks_udp_client.py";
const std::string kServer = ::vexlo::test::SourceDir() + "/tests/proxy/shadowsocks_2022/ss2022_server.py";

struct Method {
  const char* name;
  const char* key;       // the user's key
  const char* identity;  // a server identity key of the same size (AES methods)
  const char* other;     // another user's key
};
const Method kMethods[] = {
    {"2022-blake3-aes-128-gcm", "EBESExQVFhcYGRobHB0eHw==", "FxgZGhscHR4fICEiIyQlJg==", "Hh8gISIjJCUmJygpKissLQ=="},
    {"2022-blake3-aes-256-gcm", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
     "JygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUY=", "Li8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdISUpLTE0="},
    {"2022-blake3-chacha20-poly1305", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", nullptr, nullptr},
};

struct Ss2022Server {
  TempDir dir;
  Child child;
  int port = 0;
  bool ok = false;
  Ss2022Server(const std::string& method, const std::string& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"python3", kServer, dir / "port", method, key};
    args.insert(args.end(), extra.begin(), extra.end());
    child = Child(args, {}, dir / "server.log");
    ok = HaveProgram("b3sum") && WaitUntil([&] { return !ReadFile(dir / "port").empty(); });
    if (ok) port = std::stoi(ReadFile(dir / "port"));
  }
  std::string log() const { return ReadFile(dir / "server.log"); }
};

std::string Outbound(const std::string& method, int port, const std::string& key, const std::string& extra = "") {
  return R"({"protocol": "shadowsocks", "settings": {"address": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "method": ")" + method + R"(", "password": ")" + key + "\"" + extra + "}}";
}

std::string sh(const std::string& cmd, int timeout_s = 600) {
  return run({"sh", "-c", cmd}, {}, std::chrono::seconds(timeout_s)).out;
}

struct EchoServer {
  TempDir dir;
  Child child;
  EchoServer() { child = Child({"python3", kUdpClient, "echo-server", dir / "port"}); }
  std::string port() {
    WaitUntil([&] { return !ReadFile(dir / "port").empty(); });
    return ReadFile(dir / "port");
  }
};

RunResult UdpEcho(int proxy_port, EchoServer& echo) {
  return run({"python3", kUdpClient, "echo", std::to_string(proxy_port), echo.port(), "1", "1400", "4096", "8000"});
}

TEST(Shadowsocks2022, TcpBodyExactAndUdpForEveryMethod) {
  ASSERT_TRUE(HaveProgram("b3sum")) << "b3sum is missing (scripts/setup.sh installs it)";
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  const std::string body = n.www + "/body.bin";
  sh("head -c 67108864 /dev/urandom > " + body);
  const std::string sum = Sha256File(body);
  EchoServer echo;
  BannerServer banner;
  ASSERT_TRUE(banner.ok);
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    Ss2022Server ss(m.name, m.key);
    ASSERT_TRUE(ss.ok) << ss.log();
    FenkEngine e(EngineDoc().WithOutbound(Outbound(m.name, ss.port, m.key)));
    ASSERT_TRUE(e.ok()) << e.log();
    const std::string proxy = " -x socks5h://127.0.0.1:" + std::to_string(e.port()) + " ";
    const std::string base = "http://127.0.0.1:" + std::to_string(n.port);
    std::string down = sh("curl -sS --max-time 500" + proxy + base + "/body.bin | sha256sum");
    EXPECT_EQ(down.substr(0, 64), sum) << down << e.log() << ss.log();
    const std::string stored = n.dir + "/uploads/upload/" + m.name;
    std::string up = sh("curl -sS --max-time 500 -o /dev/null -w '%{http_code}' -T " + body + proxy + base +
                        "/upload/" + m.name);
    EXPECT_TRUE(up == "201" || up == "204") << up << e.log() << ss.log();
    EXPECT_EQ(Sha256File(stored), sum);
    std::remove(stored.c_str());
    auto udp = UdpEcho(e.port(), echo);
    EXPECT_EQ(udp.exit_code, 0) << udp.out << e.log() << ss.log();
    EXPECT_NE(udp.out.find("ok 8000"), std::string::npos) << udp.out;
    // A silent client still gets its request out (with padding, no payload).
    EXPECT_EQ(ReadFirstThroughSocks(e.port(), banner.port), "banner\n") << e.log() << ss.log();
  }
  std::remove(body.c_str());
}

// UDP over the TCP stream, both versions of the framing.
TEST(Shadowsocks2022, UdpOverTcp) {
  ASSERT_TRUE(HaveProgram("b3sum")) << "b3sum is missing (scripts/setup.sh installs it)";
  EchoServer echo;
  const Method& m = kMethods[1];
  Ss2022Server ss(m.name, m.key);
  ASSERT_TRUE(ss.ok) << ss.log();
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    FenkEngine e(EngineDoc().WithOutbound(
        Outbound(m.name, ss.port, m.key, R"(, "uot": true, "uotVersion": )" + std::to_string(version))));
    ASSERT_TRUE(e.ok()) << e.log();
    auto udp = UdpEcho(e.port(), echo);
    EXPECT_EQ(udp.exit_code, 0) << udp.out << e.log() << ss.log();
    EXPECT_NE(udp.out.find("ok 8000"), std::string::npos) << udp.out;
  }
}

// The client checks what the server says: a response header from another time or for another
// request ends the connection; replayed and garbage datagrams are dropped one by one.
TEST(Shadowsocks2022, ServerFaultsAreCaught) {
  ASSERT_TRUE(HaveProgram("b3sum")) << "b3sum is missing (scripts/setup.sh installs it)";
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  const std::string url = "http://127.0.0.1:" + std::to_string(n.port) + "/index.html";
  struct Case {
    const char* fault;
    const char* error;  // in the engine's log
  } tcp_cases[] = {{"stale-time", "bad timestamp"}, {"wrong-salt", "bad request salt"}};
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    for (const auto& c : tcp_cases) {
      SCOPED_TRACE(c.fault);
      Ss2022Server ss(m.name, m.key, {"--fault", c.fault});
      ASSERT_TRUE(ss.ok) << ss.log();
      FenkEngine e(EngineDoc().WithOutbound(Outbound(m.name, ss.port, m.key)).WithLoglevel("info"));
      ASSERT_TRUE(e.ok()) << e.log();
      auto r = run({"curl", "-sS", "--max-time", "30", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()), url});
      EXPECT_NE(r.exit_code, 0) << r.out;
      EXPECT_EQ(r.out.find("hello from nginx"), std::string::npos) << r.out;
      EXPECT_TRUE(WaitUntil([&] { return e.log().find(c.error) != std::string::npos; })) << e.log();
    }
    EchoServer echo;
    for (const char* fault : {"replay", "bad-packets"}) {
      SCOPED_TRACE(fault);
      Ss2022Server ss(m.name, m.key, {"--fault", fault});
      ASSERT_TRUE(ss.ok) << ss.log();
      FenkEngine e(EngineDoc().WithOutbound(Outbound(m.name, ss.port, m.key)));
      ASSERT_TRUE(e.ok()) << e.log();
      auto udp = UdpEcho(e.port(), echo);
      EXPECT_EQ(udp.exit_code, 0) << udp.out << e.log() << ss.log();
      EXPECT_NE(udp.out.find("ok 8000"), std::string::npos) << udp.out;
    }
  }
}

// A server with an identity key and two users: the client's identity header names its user
// (TCP and UDP); a key the server does not know gets nothing.
TEST(Shadowsocks2022, IdentityHeadersPickTheUser) {
  ASSERT_TRUE(HaveProgram("b3sum")) << "b3sum is missing (scripts/setup.sh installs it)";
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  EchoServer echo;
  const std::string url = "http://127.0.0.1:" + std::to_string(n.port) + "/index.html";
  for (const Method& m : kMethods) {
    if (!m.identity) continue;
    SCOPED_TRACE(m.name);
    Ss2022Server ss(m.name, m.identity, {"--users", std::string(m.other) + "," + m.key});
    ASSERT_TRUE(ss.ok) << ss.log();
    FenkEngine e(EngineDoc().WithOutbound(Outbound(m.name, ss.port, std::string(m.identity) + ":" + m.key)));
    FenkEngine stranger(EngineDoc().WithOutbound(Outbound(m.name, ss.port, std::string(m.identity) + ":" + m.identity)));
    ASSERT_TRUE(e.ok() && stranger.ok()) << e.log() << stranger.log();
    auto r = run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()), url});
    EXPECT_EQ(r.out, "hello from nginx\n") << e.log() << ss.log();
    auto udp = UdpEcho(e.port(), echo);
    EXPECT_EQ(udp.exit_code, 0) << udp.out << e.log() << ss.log();
    auto s = run({"curl", "-sS", "--max-time", "30", "-x", "socks5h://127.0.0.1:" + std::to_string(stranger.port()), url});
    EXPECT_NE(s.exit_code, 0) << s.out;
  }
}

}  // namespace
}  // namespace vexlo::test
