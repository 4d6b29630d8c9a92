// `fenk run -c` with the example document is a working local proxy.
#include <gtest/gtest.h>

#include "peers.h"
#include "raw_client.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

TEST(FenkRun, ExampleDocumentIsALocalProxy) {
  std::string fenk = ::vexlo::test::BuildDir() + "/fenk";
  ASSERT_EQ(run({"test", "-x", fenk}).exit_code, 0) << "fenk not built";
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  std::string dir = MakeTempDir();
  int port = FreeTcpPort();
  std::string doc = ReadFile(::vexlo::test::SourceDir() + "/examples/local-proxy.json");
  auto at = doc.find("\"port\": 10808");
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, 13, "\"port\": " + std::to_string(port));
  WriteFile(dir + "/config.json", doc);
  ASSERT_EQ(run({fenk, "test", "-c", dir + "/config.json"}).exit_code, 0);

  Child engine({fenk, "run", "-c", dir + "/config.json"}, {}, dir + "/fenk.log");
  ASSERT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); })) << ReadFile(dir + "/fenk.log");
  std::string url = "http://127.0.0.1:" + std::to_string(n.port) + "/index.html";
  for (const char* scheme : {"socks5h", "socks4a", "http"}) {
    auto r = run({"curl", "-sS", "--max-time", "30", "-x", std::string(scheme) + "://127.0.0.1:" + std::to_string(port), url});
    EXPECT_EQ(r.out, "hello from nginx\n") << scheme << ": " << r.out;
  }

  // UDP ASSOCIATE on the same port, to dnsmasq.
  {
    int dns_port = FreeUdpPort();
    Child dnsmasq({"dnsmasq", "-d", "-k", "--port=" + std::to_string(dns_port), "--listen-address=127.0.0.1",
                   "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/a.test/192.0.2.1"},
                  {}, dir + "/dnsmasq.log");
    RunResult r;
    WaitUntil([&] {
      r = run({"python3", ::vexlo::test::SourceDir() + "/tests/proxy/e2e/socks_udp_client.py", "dns",
               std::to_string(port), std::to_string(dns_port), "a.test"},
              {}, std::chrono::seconds(30));
      return r.exit_code == 0;
    });
    EXPECT_EQ(r.out, "192.0.2.1\n") << r.out << ReadFile(dir + "/fenk.log");
  }
  EXPECT_EQ(engine.stop(2), 0) << ReadFile(dir + "/fenk.log");
}

// fenk with one SOCKS inbound and freedom out, and nginx to reach through it. `hello` is a
// client's greeting and CONNECT to nginx in one piece.
struct SocksToNginx {
  Nginx n;
  std::string dir;
  int port = 0;
  Child engine;
  std::vector<uint8_t> hello;

  testing::AssertionResult Start() {
    std::string fenk = ::vexlo::test::BuildDir() + "/fenk";
    if (run({"test", "-x", fenk}).exit_code != 0) return testing::AssertionFailure() << "fenk not built";
    n = StartNginx();
    if (!n.ok) return testing::AssertionFailure() << "nginx did not start";
    dir = MakeTempDir();
    port = FreeTcpPort();
    WriteFile(dir + "/config.json", R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                         std::to_string(port) + R"(, "protocol": "socks"}],
                                         "outbounds": [{"protocol": "freedom"}]})");
    engine = Child({fenk, "run", "-c", dir + "/config.json"}, {}, dir + "/fenk.log");
    if (!WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); })) return testing::AssertionFailure() << log();
    hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(n.port >> 8), static_cast<uint8_t>(n.port & 0xff)};
    return testing::AssertionSuccess();
  }
  std::string log() const { return ReadFile(dir + "/fenk.log"); }
};

// Either side may end first. A client that half-closes after its request gets the whole
// response and then the end of the stream (the server sees the client's end and closes); a
// server that closes first ends the client's stream while the client still could send.
TEST(FenkRun, EndsCrossTheRelayInEitherOrder) {
  SocksToNginx t;
  ASSERT_TRUE(t.Start());
  struct Case {
    const char* name;
    bool client_first;  // the client half-closes after a keep-alive request; else the server closes
  };
  for (const Case& c : {Case{"client first", true}, Case{"server first", false}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      RawClient client(t.port);
      ASSERT_TRUE(client.ok());
      client.Send(t.hello);
      client.Send(std::string("GET /index.html HTTP/1.1\r\nHost: x\r\n") + (c.client_first ? "" : "Connection: close\r\n") +
                  "\r\n");
      if (c.client_first) client.ShutdownWrite();
      bool closed = false;
      std::vector<uint8_t> got = client.RecvAll(&closed);
      std::string text(got.begin(), got.end());
      EXPECT_TRUE(closed) << "the stream did not end: " << text;
      const std::string body = "\r\n\r\nhello from nginx\n";
      EXPECT_TRUE(text.size() >= body.size() && text.compare(text.size() - body.size(), body.size(), body) == 0) << text;
    }
  }
  EXPECT_EQ(t.engine.stop(2), 0) << t.log();
}

// Clients that reset their connection in the middle of a download: the engine's next write
// to them fails, and that must end the connection, not the process.
TEST(FenkRun, ClientsResettingMidTransferLeaveItRunning) {
  SocksToNginx t;
  ASSERT_TRUE(t.Start());
  ASSERT_EQ(run({"sh", "-c", "head -c 16777216 /dev/urandom > " + t.n.www + "/mid.bin"}).exit_code, 0);
  // Each way a client may go: a reset, a close with unread data, a half-close; after reading
  // nothing, a little, or a lot.
  for (int i = 0; i < 36; ++i) {
    RawClient c(t.port);
    ASSERT_TRUE(c.ok()) << "round " << i << ": " << t.log();
    c.Send(t.hello);
    c.Send("GET /mid.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    size_t want = std::vector<size_t>{0, 12, 4096, 12 + 256 * 1024}[i % 4];
    ASSERT_EQ(c.Recv(want).size(), want) << "round " << i;
    switch (i / 4 % 3) {
      case 0: {
        linger hard{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      case 1:
        break;
      case 2:
        c.ShutdownWrite();
        break;
    }
  }
  auto r = run({"curl", "-sS", "--max-time", "30", "-x", "socks5h://127.0.0.1:" + std::to_string(t.port),
                "http://127.0.0.1:" + std::to_string(t.n.port) + "/index.html"});
  EXPECT_EQ(r.out, "hello from nginx\n") << t.log();
  EXPECT_EQ(t.engine.stop(2), 0) << t.log();
}

}  // namespace
}  // namespace vexlo::test
