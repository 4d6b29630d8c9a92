// The "dns" outbound in the real fenk: a routing rule sends port 53 to it; queries arrive
// through the SOCKS port over UDP (a SOCKS 5 UDP client) and over TCP (kdig +tcp, whose
// connection socat carries into the SOCKS port with a SOCKS 4a CONNECT to 127.0.0.1:53).
// A and AAAA are answered from the DNS feature (hosts here) without any upstream connection;
// other types are refused, dropped or forwarded to unbound by "nonIPQuery".
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/dns/unbound_fixture.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::proxy::dns {
namespace {

std::string Fenk() { return ::vexlo::test::BuildDir() + "/fenk"; }
const std::string kClient = ::vexlo::test::SourceDir() + "/tests/proxy/dns/socks_dns.py";

std::string BigTxt() {
  std::string out;
  for (int i = 0; i < 40; ++i)
    out += "  local-data: 'big.test. 60 IN TXT \"" + std::to_string(100 + i) + std::string(240, 'x') + "\"'\n";
  return out;
}

// unbound with the names the forwarded queries ask for.
app::dns::Unbound Upstream() {
  return app::dns::Unbound("  local-data: \"mx.test. 60 IN MX 10 mail.test.\"\n"
                           "  local-data: \"web.test. 60 IN A 192.0.2.7\"\n" +
                           BigTxt());
}

// The DNS feature of most tests: hosts, then unbound over TCP, dialled directly.
std::string DirectFeature(int unbound_port) {
  return R"({"servers": ["tcp+local://127.0.0.1:)" + std::to_string(unbound_port) + R"("],
             "hosts": {"a.test": "192.0.2.1", "six.test": "2001:db8::6", "gone.test": "#3"}})";
}

// fenk with one SOCKS inbound, the DNS feature `dns`, a direct outbound first and the "dns"
// outbound with `settings`, and port 53 (and whatever `rule` adds) routed to it.
class Engine {
 public:
  Engine(const std::string& settings, int unbound_port) : Engine(settings, DirectFeature(unbound_port), "") {}
  Engine(const std::string& settings, const std::string& dns, const std::string& rule) : socks_(test::FreeTcpPort()) {
    std::string conf = R"({
      "log": {"loglevel": "debug", "error": ")" + dir_ / "error.log" + R"("},
      "policy": {"levels": {"0": {"downlinkOnly": 30}}},
      "dns": )" + dns + R"(,
      "inbounds": [{"tag": "socks", "listen": "127.0.0.1", "port": )" + std::to_string(socks_) +
                       R"(, "protocol": "socks", "settings": {"udp": true}}],
      "outbounds": [{"tag": "direct", "protocol": "freedom"},
                    {"tag": "dns-out", "protocol": "dns", "settings": )" + settings + R"(}],
      "routing": {"rules": [)" + rule + R"({"type": "field", "port": "53", "outboundTag": "dns-out"}]}
    })";
    test::WriteFile(dir_ / "config.json", conf);
    child_ = test::Child({Fenk(), "run", "-c", dir_ / "config.json"}, {}, dir_ / "out.log");
    socat_ = test::Child({"socat", "TCP-LISTEN:" + std::to_string(kdig_port_) + ",bind=127.0.0.1,fork,reuseaddr",
                          "SOCKS4A:127.0.0.1:127.0.0.1:53,socksport=" + std::to_string(socks_)},
                         {}, dir_ / "socat.log");
    ok_ = test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", socks_) && test::TcpPortOpen("127.0.0.1", kdig_port_); },
                           std::chrono::seconds(60));
  }
  bool ok() const { return ok_; }
  int socks() const { return socks_; }
  std::string log() const { return test::ReadFile(dir_ / "out.log") + test::ReadFile(dir_ / "error.log"); }
  // The SOCKS client's lines for `queries` sent to 127.0.0.1:53 over `mode` ("udp" or "tcp").
  std::vector<std::string> Ask(const std::string& mode, const std::vector<std::string>& queries) const {
    std::vector<std::string> argv{"/usr/bin/python3", kClient, mode, std::to_string(socks_), "127.0.0.1", "53"};
    argv.insert(argv.end(), queries.begin(), queries.end());
    auto r = test::run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // kdig +tcp through socat into the SOCKS port, to 127.0.0.1:53.
  test::RunResult Kdig(const std::string& name, const std::string& type) const {
    return test::run(
        {"kdig", "+tcp", "+retry=0", "+timeout=20", "@127.0.0.1", "-p", std::to_string(kdig_port_), name, type});
  }

 private:
  test::TempDir dir_;
  int socks_;
  int kdig_port_ = test::FreeTcpPort();
  test::Child child_, socat_;
  bool ok_ = false;
};

void ExpectPeers() {
  ASSERT_TRUE(test::exists(Fenk())) << "build fenk first";
  for (const char* p : {"unbound", "kdig", "socat"}) ASSERT_TRUE(test::HaveProgram(p)) << p << " is needed";
  ASSERT_TRUE(test::exists("/usr/bin/python3"));
}

TEST(FenkDnsOutbound, RejectAnswersIPQueriesLocallyAndRefusesTheRest) {
  ExpectPeers();
  auto ub = Upstream();
  Engine e(R"({"address": "127.0.0.1", "port": )" + std::to_string(ub.udp()) + R"(, "blockTypes": [65]})", ub.udp());
  ASSERT_TRUE(e.ok()) << e.log();
  auto lines = e.Ask("udp", {"a.test/A", "six.test/AAAA", "a.test/AAAA", "gone.test/A", "mx.test/MX",
                             "a.test/HTTPS", "a.test/A"});
  const std::vector<std::string> want = {
      "a.test. A rcode=NOERROR id_ok=1 answers=192.0.2.1 ttl=10 tc=0",
      "six.test. AAAA rcode=NOERROR id_ok=1 answers=2001:db8::6 ttl=10 tc=0",
      "a.test. AAAA rcode=NOERROR id_ok=1 answers= ttl=- tc=0",  // an empty response: code 0, no answers
      "gone.test. A rcode=NXDOMAIN id_ok=1 answers= ttl=- tc=0",
      "mx.test. MX rcode=REFUSED id_ok=1 answers= ttl=- tc=0",
      "a.test. HTTPS rcode=REFUSED id_ok=1 answers= ttl=- tc=0",
      // A blocked query does not end the association's other queries.
      "a.test. A rcode=NOERROR id_ok=1 answers=192.0.2.1 ttl=10 tc=0",
  };
  EXPECT_EQ(lines, want) << e.log();
  auto a = e.Kdig("a.test", "A");
  EXPECT_NE(a.out.find("192.0.2.1"), std::string::npos) << a.out << e.log();
  EXPECT_NE(a.out.find("NOERROR"), std::string::npos) << a.out;
  auto mx = e.Kdig("mx.test", "MX");
  EXPECT_NE(mx.out.find("REFUSED"), std::string::npos) << mx.out << e.log();
  // Nothing was forwarded: unbound never saw these names.
  EXPECT_EQ(ub.Logged("a.test."), 0) << ub.log();
  EXPECT_EQ(ub.Logged("six.test."), 0);
  EXPECT_EQ(ub.Logged("mx.test."), 0);
  EXPECT_NE(e.log().find("blocked type TypeHTTPS query for domain a.test."), std::string::npos) << e.log();
}

TEST(FenkDnsOutbound, DropAnswersNothingButGoesOn) {
  ExpectPeers();
  auto ub = Upstream();
  Engine e(R"({"nonIPQuery": "drop", "blockTypes": [65], "port": )" + std::to_string(ub.udp()) + "}", ub.udp());
  ASSERT_TRUE(e.ok()) << e.log();
  auto lines = e.Ask("udp", {"mx.test/MX/none", "a.test/HTTPS/none", "a.test/A"});
  const std::vector<std::string> want = {"mx.test. MX none", "a.test. HTTPS none",
                                         "a.test. A rcode=NOERROR id_ok=1 answers=192.0.2.1 ttl=10 tc=0"};
  EXPECT_EQ(lines, want) << e.log();
  // Over one TCP connection too: the query after the blocked one is answered.
  auto tcp = e.Ask("tcp", {"a.test/HTTPS", "a.test/A"});
  EXPECT_EQ(tcp, (std::vector<std::string>{"a.test. A rcode=NOERROR id_ok=1 answers=192.0.2.1 ttl=10 tc=0",
                                           "a.test. HTTPS none"}))
      << e.log();
  EXPECT_EQ(ub.Logged("mx.test."), 0) << ub.log();
}

TEST(FenkDnsOutbound, SkipForwardsToTheServerOverTheConfiguredNetwork) {
  ExpectPeers();
  auto ub = Upstream();
  // UDP queries are forwarded over TCP to unbound (length-prefixed), replies come back as
  // datagrams; A queries stay local.
  Engine e(R"({"nonIPQuery": "skip", "network": "tcp", "address": "127.0.0.1", "port": )" +
               std::to_string(ub.udp()) + "}",
           ub.udp());
  ASSERT_TRUE(e.ok()) << e.log();
  auto lines = e.Ask("udp", {"mx.test/MX", "a.test/A"});
  const std::vector<std::string> want = {"mx.test. MX rcode=NOERROR id_ok=1 answers=10_mail.test. ttl=60 tc=0",
                                         "a.test. A rcode=NOERROR id_ok=1 answers=192.0.2.1 ttl=10 tc=0"};
  EXPECT_EQ(lines, want) << e.log();
  EXPECT_EQ(ub.Logged("mx.test. MX IN"), 1) << ub.log();
  EXPECT_EQ(ub.Logged("a.test."), 0) << ub.log();
  // A reply larger than a standard buffer (40 TXT records, about 10 KB) over TCP both ways.
  auto big = e.Kdig("big.test", "TXT");
  EXPECT_NE(big.out.find("ANSWER: 40"), std::string::npos) << big.out << e.log();
  EXPECT_NE(big.out.find("139" + std::string(240, 'x')), std::string::npos) << big.out;
  // The client shuts its side right after its queries: the answers still come, both the one
  // looked up by the DNS feature (from unbound) and the forwarded one.
  auto tcp = e.Ask("tcp", {"web.test/A", "mx.test/MX"});
  std::sort(tcp.begin(), tcp.end());
  ASSERT_EQ(tcp.size(), 2u) << e.log();
  EXPECT_EQ(tcp[0], "mx.test. MX rcode=NOERROR id_ok=1 answers=10_mail.test. ttl=60 tc=0") << e.log();
  // The TTL is what is left of unbound's 60 seconds in the DNS feature's cache.
  EXPECT_EQ(tcp[1].rfind("web.test. A rcode=NOERROR id_ok=1 answers=192.0.2.7 ttl=", 0), 0u) << tcp[1] << e.log();
}

// The DNS feature's own queries are flows through the dispatcher, and here a rule sends them
// (by the feature's tag) to the "dns" outbound. That outbound passes them on to unbound
// untouched; answering them from the feature would make the feature ask itself.
TEST(FenkDnsOutbound, TheFeaturesOwnQueriesArePassedOn) {
  ExpectPeers();
  app::dns::Unbound ub("  local-data: \"loop.test. 60 IN A 192.0.2.9\"\n");
  const std::string u = std::to_string(ub.udp());
  Engine e("{}", R"({"tag": "dns-self", "servers": [{"address": "127.0.0.1", "port": )" + u + R"(, "timeoutMs": 3000}]})",
           R"({"type": "field", "inboundTag": ["dns-self"], "outboundTag": "dns-out"},)");
  ASSERT_TRUE(e.ok()) << e.log();
  // A client's A query goes to the outbound, which asks the feature, whose query comes back
  // to the outbound as the feature's own and goes on to unbound.
  auto lines = e.Ask("udp", {"loop.test/A"});
  ASSERT_EQ(lines.size(), 1u) << e.log();
  EXPECT_EQ(lines[0].rfind("loop.test. A rcode=NOERROR id_ok=1 answers=192.0.2.9 ttl=", 0), 0u) << lines[0] << e.log();
  EXPECT_EQ(ub.Logged("loop.test. A IN"), 1) << ub.log();
  // Both flows went through the outbound: the client's to 127.0.0.1:53, the feature's to unbound.
  EXPECT_NE(e.log().find("handling DNS traffic to udp:127.0.0.1:" + u), std::string::npos) << e.log();
}

TEST(FenkDnsOutbound, SettingsErrors) {
  ASSERT_TRUE(test::exists(Fenk())) << "build fenk first";
  test::TempDir dir;
  struct Case {
    std::string settings, error;
  };
  const Case cases[] = {
      {R"({"nonIPQuery": "Reject"})", "unknown \"nonIPQuery\": Reject"},
      {R"({"port": 70000})", "uint16"},
      {R"({"blockTypes": ["HTTPS"]})", "int32"},
  };
  for (const auto& c : cases) {
    test::WriteFile(dir / "config.json",
                    R"({"outbounds": [{"protocol": "dns", "settings": )" + c.settings + "}]}");
    auto r = test::run({Fenk(), "test", "-c", dir / "config.json"});
    EXPECT_NE(r.exit_code, 0) << c.settings;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.settings << ": " << r.out;
  }
  test::WriteFile(dir / "config.json", R"({"outbounds": [{"protocol": "dns", "settings": {"nonIPQuery": "skip",
      "network": "UDP", "address": "127.0.0.1", "port": 5353, "userLevel": 1, "blockTypes": [65, 28]}}]})");
  auto ok = test::run({Fenk(), "test", "-c", dir / "config.json"});
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
}

}  // namespace
}  // namespace vexlo::proxy::dns
