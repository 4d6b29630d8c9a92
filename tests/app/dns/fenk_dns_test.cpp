// The real fenk with a "dns" section against real name servers: a SOCKS client asks for a
// name, the direct outbound's domain strategy resolves it through our DNS client, and an HTTP
// peer listening on the answered address replies. Every server here is chosen by the domains
// it serves, and every query that is not "+local" is a flow through the engine's dispatcher,
// so routing rules apply to it (a rule sends one server's queries to a blackhole).
#include <gtest/gtest.h>

#include <thread>

#include "app/dns/unbound_fixture.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::app::dns {
namespace {

std::string Fenk() { return ::vexlo::test::BuildDir() + "/fenk"; }

// How many times `line` occurs in the file at `path`.
int Count(const std::string& path, const std::string& line) {
  std::string log = test::ReadFile(path);
  int n = 0;
  for (size_t p = 0; (p = log.find(line, p)) != std::string::npos; p += line.size()) ++n;
  return n;
}

TEST(FenkDns, QueriesGoThroughTheDispatcherToEveryKindOfServer) {
  ASSERT_TRUE(test::exists(Fenk())) << "build fenk first";
  for (const char* p : {"curl", "dnsmasq", "openssl", "python3"}) ASSERT_TRUE(test::HaveProgram(p)) << p;
  test::TempDir dir;
  MakeCertificates(dir);

  // The HTTP peer on 127.0.0.1 and on every address of the two large answers.
  int http = test::FreeTcpPort();
  std::vector<std::string> peer = {"python3", ::vexlo::test::SourceDir() + "/tests/app/dns/web_peer.py",
                                   std::to_string(http), "127.0.0.1"};
  std::string data = "  local-data: \"a.udp.test. 60 IN A 127.0.0.1\"\n"
                     "  local-data: \"zero.udp.test. 0 IN A 127.0.0.1\"\n"
                     "  local-data: \"merge.udp.test. 60 IN A 127.0.0.1\"\n"
                     "  local-data: \"a.tcp.test. 60 IN A 127.0.0.1\"\n"
                     "  local-data: \"a.h2c.test. 60 IN A 127.0.0.1\"\n"
                     "  local-data: \"a.doh.test. 60 IN A 127.0.0.1\"\n"
                     "  local-data: \"blocked.test. 60 IN A 127.0.0.1\"\n";
  for (int i = 1; i <= 40; ++i) {
    data += "  local-data: \"wide.udp.test. 60 IN A 127.0.1." + std::to_string(i) + "\"\n";
    peer.push_back("127.0.1." + std::to_string(i));
  }
  for (int i = 1; i <= 100; ++i) {
    data += "  local-data: \"vast.udp.test. 60 IN A 127.0.2." + std::to_string(i) + "\"\n";
    peer.push_back("127.0.2." + std::to_string(i));
  }
  test::Child web(peer, {}, dir / "web.log");
  ASSERT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", http); })) << test::ReadFile(dir / "web.log");

  Unbound ub(data);                                                // UDP, TCP, h2c
  Unbound tls(data, dir / "leaf.pem", dir / "leaf.key");           // DNS over HTTPS
  int mq = test::FreeUdpPort();
  test::Child dnsmasq({"dnsmasq", "-d", "-k", "--port=" + std::to_string(mq), "--listen-address=127.0.0.1",
                       "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=", "--log-queries",
                       "--log-facility=" + (dir / "dnsmasq.log"), "--address=/mq.test/127.0.0.1"},
                      {}, dir / "dnsmasq.out");
  ASSERT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", mq); })) << dnsmasq.out();

  int socks = test::FreeTcpPort();
  std::string u = std::to_string(ub.udp());
  std::string conf = R"({
    "log": {"loglevel": "debug"},
    "dns": {
      "serveStale": true, "disableFallback": true,
      "servers": [
        {"address": "127.0.0.1", "port": )" + u + R"(, "domains": ["domain:udp.test"]},
        {"address": "tcp://127.0.0.1:)" + u + R"(", "domains": ["domain:tcp.test"]},
        {"address": "h2c://127.0.0.1:)" + std::to_string(ub.h2c()) + R"(/dns-query", "domains": ["domain:h2c.test"]},
        {"address": "https://127.0.0.1:)" + std::to_string(tls.h2c()) + R"(/dns-query", "domains": ["domain:doh.test"]},
        {"address": "127.0.0.1", "port": )" + std::to_string(mq) + R"(, "domains": ["domain:mq.test"]},
        {"address": "127.0.0.1", "port": )" + u + R"(, "tag": "dns-blocked", "timeoutMs": 2000,
         "domains": ["full:blocked.test"]}
      ]},
    "routing": {"rules": [{"inboundTag": ["dns-blocked"], "outboundTag": "block"}]},
    "inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": )" + std::to_string(socks) + R"(}],
    "outbounds": [{"protocol": "freedom", "tag": "direct", "settings": {"domainStrategy": "UseIPv4"}},
                  {"protocol": "blackhole", "tag": "block"}]
  })";
  test::WriteFile(dir / "config.json", conf);
  // The test CA is the only extra trust anchor, for the DNS over HTTPS server.
  test::Child fenk({Fenk(), "run", "-c", dir / "config.json"}, {"SSL_CERT_FILE=" + (dir / "ca.pem")}, dir / "fenk.log");
  ASSERT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", socks); })) << fenk.out();

  // The body the peer sent for `host`, or "" when the request failed.
  auto get = [&](const std::string& host) {
    auto r = test::run({"curl", "-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                        "http://" + host + ":" + std::to_string(http) + "/"});
    return r.exit_code == 0 ? r.out : std::string();
  };

  struct Case {
    std::string host;
    std::string served_by;  // a prefix of the answering address; "" when the lookup must fail
    const Unbound* asked;   // where the query must show up (null: dnsmasq)
  };
  for (const Case& c : std::vector<Case>{{"a.udp.test", "127.0.0.1", &ub},
                                        {"a.tcp.test", "127.0.0.1", &ub},
                                        {"a.h2c.test", "127.0.0.1", &ub},
                                        {"a.doh.test", "127.0.0.1", &tls},
                                        {"a.mq.test", "127.0.0.1", nullptr},
                                        // Truncated at 512 bytes, asked again with EDNS0.
                                        {"wide.udp.test", "127.0.1.", &ub},
                                        // Truncated even then: asked over TCP.
                                        {"vast.udp.test", "127.0.2.", &ub},
                                        {"blocked.test", "", &ub}}) {
    SCOPED_TRACE(c.host);
    std::string body = get(c.host);
    if (c.served_by.empty()) {
      EXPECT_EQ(body, "");
      EXPECT_EQ(ub.Logged(c.host + ". A IN"), 0) << "the blackhole rule did not apply";
    } else {
      EXPECT_EQ(body.rfind("served by " + c.served_by, 0), 0u) << body << "\n" << test::ReadFile(dir / "fenk.log");
      if (c.asked)
        EXPECT_GE(c.asked->Logged(c.host + ". A IN"), 1) << c.asked->log();
      else
        EXPECT_EQ(Count(dir / "dnsmasq.log", "query[A] " + c.host), 1) << test::ReadFile(dir / "dnsmasq.log");
    }
  }
  EXPECT_EQ(ub.Logged("wide.udp.test. A IN"), 2) << ub.log();
  EXPECT_EQ(ub.Logged("vast.udp.test. A IN"), 3) << ub.log();
  // The server for the DNS over HTTPS names saw no other name, and the others none of its.
  EXPECT_EQ(tls.Logged("udp.test."), 0);
  EXPECT_EQ(ub.Logged("doh.test."), 0);

  // Concurrent lookups of one name share one query.
  {
    std::vector<std::string> bodies(4);
    std::vector<std::thread> threads;
    for (auto& b : bodies) threads.emplace_back([&b, &get] { b = get("merge.udp.test"); });
    for (auto& t : threads) t.join();
    for (const auto& b : bodies) EXPECT_EQ(b.rfind("served by 127.0.0.1", 0), 0u) << b;
    EXPECT_EQ(ub.Logged("merge.udp.test. A IN"), 1) << ub.log();
  }

  // TTLs: an answer with TTL 60 is asked once; one with TTL 0 is kept for a second only, so
  // after that it is served stale and asked again in the background.
  EXPECT_NE(get("a.udp.test"), "");
  EXPECT_EQ(ub.Logged("a.udp.test. A IN"), 1);
  EXPECT_NE(get("zero.udp.test"), "");
  EXPECT_EQ(ub.Logged("zero.udp.test. A IN"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NE(get("zero.udp.test"), "");
  EXPECT_TRUE(test::WaitUntil([&] { return ub.Logged("zero.udp.test. A IN") == 2; })) << ub.log();

  // Serve-stale: with the server gone, the expired answer still serves.
  ub.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(get("zero.udp.test").rfind("served by 127.0.0.1", 0), 0u) << test::ReadFile(dir / "fenk.log");
}

TEST(FenkDns, DirectOutboundResolvesThroughHostsAndADirectServer) {
  ASSERT_TRUE(test::exists(Fenk())) << "build fenk first";
  ASSERT_TRUE(test::HaveProgram("curl"));
  Unbound ub("  local-data: \"web.test. 60 IN A 127.0.0.1\"\n");
  test::TempDir dir;
  int http = test::FreeTcpPort();
  test::Child web({"python3", ::vexlo::test::SourceDir() + "/tests/app/dns/web_peer.py", std::to_string(http),
                   "127.0.0.1"},
                  {}, dir / "web.log");
  ASSERT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", http); }));
  int socks = test::FreeTcpPort();
  std::string conf = R"({
    "log": {"loglevel": "debug"},
    "dns": {"servers": ["tcp+local://127.0.0.1:)" + std::to_string(ub.udp()) + R"("],
            "hosts": {"alias.test": "web.test", "gone.test": "#3", "domain:sub.test": "web.test",
                      "keyword:kw-": "127.0.0.1", "regexp:^r[0-9]+\\.test$": "127.0.0.1"}},
    "inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": )" + std::to_string(socks) + R"(}],
    "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}}]
  })";
  test::WriteFile(dir / "config.json", conf);
  test::Child fenk({Fenk(), "run", "-c", dir / "config.json"}, {}, dir / "fenk.log");
  ASSERT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", socks); })) << fenk.out();
  struct Case {
    std::string host;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"web.test", true},
                                        {"alias.test", true},
                                        {"x.sub.test", true},
                                        {"a-kw-b.test", true},
                                        {"r42.test", true},
                                        {"gone.test", false},
                                        {"rx42.test", false}}) {
    auto r = test::run({"curl", "-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                        "http://" + c.host + ":" + std::to_string(http) + "/"});
    if (c.ok) {
      EXPECT_EQ(r.exit_code, 0) << c.host << ": " << r.out << "\n" << fenk.out();
      EXPECT_NE(r.out.find("served by 127.0.0.1"), std::string::npos) << c.host << ": " << r.out;
    } else {
      EXPECT_NE(r.exit_code, 0) << c.host;
    }
  }
  // Replacement names were asked as web.test; names the hosts answered never reached unbound.
  EXPECT_GE(ub.Logged("web.test. A IN"), 1) << ub.log();
  for (std::string n : {"alias.test.", "gone.test.", "sub.test.", "kw-", "r42.test."}) EXPECT_EQ(ub.Logged(n), 0) << n;
  EXPECT_GE(ub.Logged("rx42.test. A IN"), 1);
}

}  // namespace
}  // namespace vexlo::app::dns
