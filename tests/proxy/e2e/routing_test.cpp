// Routing in the running engine: rules on the sniffed domain (from the geo site list in the
// asset folder), geo IP lists, CIDRs, the inbound, the target port and the client process
// choose between a direct and a blackhole outbound.
#include <gtest/gtest.h>

#include "fenk_engine.h"
#include "peers.h"
#include "raw_client.h"
#include "support/geo_fixture.h"
#include "support/hex_fixture.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

using vexlo::testing::FromHex;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An HTTP GET through the engine's SOCKS port made by this program (not curl), to
// 127.0.0.1:`port` with Host `host`; what came back.
std::string RawGet(int socks_port, int port, const std::string& host) {
  RawClient c(socks_port);
  c.Send(FromHex("050100"));
  if (c.Recv(2).size() != 2) return {};
  c.Send(FromHex("05010001 7f000001"));
  c.Send(std::vector<uint8_t>{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  if (c.Recv(10).size() != 10) return {};
  c.Send("GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  auto body = c.RecvAll();
  return std::string(body.begin(), body.end());
}

TEST(Routing, RulesChooseTheOutbound) {
  GeoAssets assets;
  Nginx web = StartNginx();
  ASSERT_TRUE(web.ok);
  TlsServer tls;
  ASSERT_TRUE(tls.ok);
  const std::string tls_range = std::to_string(tls.port - 1) + "-" + std::to_string(tls.port + 1);
  FenkEngine e(EngineDoc()
                   .WithSniffing()
                   .WithSecondInbound()
                   .WithLoglevel("info")
                   .WithEnv(assets.env())
                   .WithOutbound(R"({"protocol": "freedom", "tag": "direct"}, {"protocol": "blackhole", "tag": "block"})")
                   .WithRouting(R"({"rules": [
                        {"inboundTag": ["socks2"], "outboundTag": "block"},
                        {"domain": ["geosite:blocked"], "outboundTag": "block", "ruleTag": "sites"},
                        {"ip": ["geoip:looptest"], "outboundTag": "block"},
                        {"ip": ["127.0.0.3/32"], "outboundTag": "block"},
                        {"port": ")" + tls_range + R"(", "outboundTag": "block"},
                        {"domain": ["full:proc.test"], "process": ["curl"], "outboundTag": "block"},
                        {"network": "tcp,udp", "outboundTag": "direct"}]})"));
  ASSERT_TRUE(e.ok()) << e.log();
  const std::string nginx = std::to_string(web.port);
  struct {
    const char* what;
    bool second_inbound;
    std::string url;
    std::string resolve;  // host:port:address for curl, or empty
    bool blocked;
  } cases[] = {
      {"sniffed name in the site list", false, "http://blocked.test:" + nginx + "/", "blocked.test:" + nginx + ":127.0.0.1", true},
      {"sniffed name not listed", false, "http://allowed.test:" + nginx + "/", "allowed.test:" + nginx + ":127.0.0.1", false},
      {"address in a geo IP list", false, "http://127.0.0.2:" + nginx + "/", "", true},
      {"address in a CIDR", false, "http://127.0.0.3:" + nginx + "/", "", true},
      {"port in the range", false, "https://127.0.0.1:" + std::to_string(tls.port) + "/", "", true},
      {"second inbound", true, "http://127.0.0.1:" + nginx + "/", "", true},
      {"curl to the process rule's name", false, "http://proc.test:" + nginx + "/", "proc.test:" + nginx + ":127.0.0.1", true},
      {"plain address", false, "http://127.0.0.1:" + nginx + "/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t blocked_before = count(e.AccessLog(), "-> block]");
    size_t direct_before = count(e.AccessLog(), "-> direct]");
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--max-time", "20", "-x",
                                     "socks5://127.0.0.1:" + std::to_string(c.second_inbound ? e.port2() : e.port())};
    if (!c.resolve.empty()) argv.insert(argv.end(), {"--resolve", c.resolve});
    argv.push_back(c.url);
    auto r = run(argv);
    if (c.blocked) {
      EXPECT_NE(r.exit_code, 0) << r.out;
      EXPECT_TRUE(WaitUntil([&] { return count(e.AccessLog(), "-> block]") == blocked_before + 1; })) << e.AccessLog();
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.out << e.log();
      EXPECT_NE(r.out.find("hello from nginx"), std::string::npos) << r.out;
      EXPECT_TRUE(WaitUntil([&] { return count(e.AccessLog(), "-> direct]") == direct_before + 1; })) << e.AccessLog();
    }
  }
  // The same name from a program that is not curl goes direct.
  EXPECT_NE(RawGet(e.port(), web.port, "proc.test").find("hello from nginx"), std::string::npos) << e.log();
  EXPECT_NE(e.log().find("Hit route rule: [sites] so taking detour [block]"), std::string::npos) << e.log();
}

// A document naming a geo list that the asset folder does not have fails to start.
TEST(Routing, MissingGeoListFailsTheStart) {
  GeoAssets assets;
  TempDir dir;
  WriteFile(dir / "config.json", R"({"outbounds": [{"protocol": "freedom"}],
    "routing": {"rules": [{"ip": ["geoip:atlantis"], "outboundTag": "x"}]}})");
  auto r = run({::vexlo::test::BuildDir() + "/fenk", "test", "-c", dir / "config.json"}, {assets.env()});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("code not found in geoip.dat: ATLANTIS"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexlo::test
