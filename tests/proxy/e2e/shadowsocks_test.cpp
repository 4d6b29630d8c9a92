// The Shadowsocks outbound of the real engine against shadowsocks-libev's ss-server:
// curl -> SOCKS inbound -> our outbound -> ss-server -> nginx (and a UDP echo).
#include <gtest/gtest.h>

#include <string>

#include "fenk_engine.h"
#include "peers.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

// The first test runs each of these methods in turn, with its own ss-server and its own engine for
// each one.
const char* const kCiphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"};
const std::string kUdpClient = ::vexlo::test::SourceDir() + "/tests/proxy/e2e/socks_udp_client.py";

struct SsServer {
  int port = FreeTcpPort();
  Child child;
  bool ok = false;
  // The port is chosen before the child starts; ok is false when ss-server is not on the path or
  // its port does not open within WaitUntil's time, so callers assert on ok before they use port.
  SsServer(const std::string& method, const std::string& password, int idle_s = 60) {
    // -u relays UDP too (--mtu lets it take datagrams of up to 8 KiB); no configuration file,
    // so the package's default port stays out of it.
    child = Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", method, "-u",
                   "-t", std::to_string(idle_s), "--mtu", "9000"});
    ok = HaveProgram("ss-server") && WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); });
  }
};

// Method and password are pasted into the JSON as they stand, so neither may contain a quote or a
// backslash.
std::string outbound(const std::string& method, int port, const std::string& password) {
  return R"({"protocol": "shadowsocks", "settings": {"address": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "method": ")" + method + R"(", "password": ")" + password + R"("}})";
}

// Only the collected output comes back and the exit code is dropped; the 600 s default leaves room
// for the 64 MiB transfers that curl runs under its own 500 s limit.
std::string sh(const std::string& cmd, int timeout_s = 600) {
  return run({"sh", "-c", cmd}, {}, std::chrono::seconds(timeout_s)).out;
}

TEST(Shadowsocks, BothWaysIntactManyConnectionsAndUdpForEveryCipher) {
  ASSERT_TRUE(HaveProgram("ss-server")) << "shadowsocks-libev is missing (scripts/setup.sh installs it)";
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  // 64 MiB of random bytes: ss-server answers in chunks of up to 16383 bytes, larger than ours.
  const std::string body = n.www + "/body.bin";
  sh("head -c 67108864 /dev/urandom > " + body);
  const std::string sum = Sha256File(body);
  // A sha256 hex digest has 64 characters; the comparisons below depend on that length.
  ASSERT_EQ(sum.size(), 64u);
  TempDir echo_dir;
  Child echo({"python3", kUdpClient, "echo-server", echo_dir / "port"});
  // The echo server writes its UDP port to this file once it is bound, and each cipher's echo run
  // reads it from there.
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(echo_dir / "port").empty(); }));

  for (const char* method : kCiphers) {
    SCOPED_TRACE(method);
    SsServer ss(method, "correct horse");
    ASSERT_TRUE(ss.ok);
    FenkEngine e(EngineDoc().WithOutbound(outbound(method, ss.port, "correct horse")));
    ASSERT_TRUE(e.ok()) << e.log();
    const std::string proxy = " -x socks5h://127.0.0.1:" + std::to_string(e.port()) + " ";
    const std::string base = "http://127.0.0.1:" + std::to_string(n.port);

    // sha256sum prints the digest followed by "  -" for stdin, so only the first 64 characters are
    // compared.
    std::string down = sh("curl -sS --max-time 500" + proxy + base + "/body.bin | sha256sum");
    EXPECT_EQ(down.substr(0, 64), sum) << down << e.log();

    // nginx stores uploads under uploads/upload/ with the request's file name; a name per method
    // keeps one cipher's upload from standing in for another's.
    std::string stored = n.dir + "/uploads/upload/" + method + ".bin";
    std::string up = sh("curl -sS --max-time 500 -o /dev/null -w '%{http_code}' -T " + body + proxy + base +
                        "/upload/" + method + ".bin");
    // Either status is taken as a stored upload; the stored file's hash below is what proves the
    // bytes arrived intact.
    EXPECT_TRUE(up == "201" || up == "204") << up << e.log();
    EXPECT_EQ(Sha256File(stored), sum);
    std::remove(stored.c_str());

    // curl expands [1-200] into 200 URLs and fetches them in parallel, printing one status code
    // per line; grep -c counts the lines that read exactly 200, so "200\n" means every request
    // succeeded.
    std::string codes = sh("curl -sS -Z --parallel-max 200 --max-time 300 -o /dev/null -w '%{http_code}\\n'" + proxy +
                           "'" + base + "/index.html?[1-200]' 2>/dev/null | grep -c '^200$'");
    EXPECT_EQ(codes, "200\n") << e.log();

    auto udp = run({"python3", kUdpClient, "echo", std::to_string(e.port()), ReadFile(echo_dir / "port"), "1", "1400",
                    "4096", "8000"});
    EXPECT_EQ(udp.exit_code, 0) << udp.out << e.log();
    EXPECT_NE(udp.out.find("ok 8000"), std::string::npos) << udp.out;
  }
  std::remove(body.c_str());
}

// 500 connections held open at the same time through ss-server.
TEST(Shadowsocks, FiveHundredConnectionsAtOnce) {
  ASSERT_TRUE(HaveProgram("ss-server")) << "shadowsocks-libev is missing (scripts/setup.sh installs it)";
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  SsServer ss("aes-128-gcm", "many");
  ASSERT_TRUE(ss.ok);
  FenkEngine e(EngineDoc().WithOutbound(outbound("aes-128-gcm", ss.port, "many")));
  ASSERT_TRUE(e.ok()) << e.log();
  // The script is given the SOCKS port, the nginx port, the count and the path; it reports "ok
  // 500" when all 500 connections succeed.
  auto r = run({"python3", ::vexlo::test::SourceDir() + "/tests/proxy/e2e/socks_many.py", std::to_string(e.port()),
                std::to_string(n.port), "500", "/index.html"},
               {}, std::chrono::seconds(300));
  EXPECT_EQ(r.out, "ok 500\n") << e.log();
}

// Bad datagrams from the server cost only themselves: the flow goes on.
TEST(Shadowsocks, BadDatagramsFromTheServerAreDroppedAlone) {
  TempDir dir;
  // The relay writes its port to dir/relay, and the echo server writes its own port to dir/echo;
  // the wait below needs both files.
  Child relay({"python3", ::vexlo::test::SourceDir() + "/tests/proxy/e2e/ss_udp_server.py", dir / "relay", "pw"});
  Child echo({"python3", kUdpClient, "echo-server", dir / "echo"});
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir / "relay").empty() && !ReadFile(dir / "echo").empty(); }));
  // The relay answers for the echo server itself; its TCP side is never used.
  std::string doc = outbound("chacha20-ietf-poly1305", std::stoi(ReadFile(dir / "relay")), "pw");
  FenkEngine e(EngineDoc().WithOutbound(doc));
  ASSERT_TRUE(e.ok()) << e.log();
  // The client must still report "ok 1400" even though the relay sends bad datagrams among the
  // good ones.
  auto udp = run({"python3", kUdpClient, "echo", std::to_string(e.port()), ReadFile(dir / "echo"), "1", "100", "1400"});
  EXPECT_EQ(udp.exit_code, 0) << udp.out << e.log();
  EXPECT_NE(udp.out.find("ok 1400"), std::string::npos) << udp.out;
}

TEST(Shadowsocks, WrongPasswordFailsTheConnectionNotTheEngine) {
  ASSERT_TRUE(HaveProgram("ss-server")) << "shadowsocks-libev is missing (scripts/setup.sh installs it)";
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  SsServer ss("aes-256-gcm", "right");
  ASSERT_TRUE(ss.ok);
  // Both engines point at the same server, so the only thing that differs between them is the
  // password.
  FenkEngine wrong(EngineDoc().WithOutbound(outbound("aes-256-gcm", ss.port, "wrong")));
  FenkEngine right(EngineDoc().WithOutbound(outbound("aes-256-gcm", ss.port, "right")));
  ASSERT_TRUE(wrong.ok() && right.ok()) << wrong.log() << right.log();
  const std::string url = "http://127.0.0.1:" + std::to_string(n.port) + "/index.html";
  // ss-server does not answer a client that fails authentication (it keeps it waiting).
  auto r = run({"curl", "-sS", "--max-time", "5", "-x", "socks5h://127.0.0.1:" + std::to_string(wrong.port()), url});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("hello from nginx"), std::string::npos);
  // The failed connection must leave the engine process alive.
  EXPECT_TRUE(wrong.running()) << wrong.log();
  auto ok = run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(right.port()), url});
  EXPECT_EQ(ok.out, "hello from nginx\n") << right.log();
}

}  // namespace
}  // namespace vexlo::test
