// Fake DNS in the real fenk: a "fakedns" name server without a "fakeDns" section gets the
// default pools; the "dns" outbound answers an A query with a fake address; curl then
// connects through the SOCKS port to that address, and the dispatcher dials the connection by
// the domain bound to it, which the direct outbound resolves through unbound to nginx.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "app/dns/unbound_fixture.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::app::dns::fakedns {
namespace {

// Runs the built fenk binary as a child process and checks its fake DNS end to end against a local
// nginx and unbound. The first test starts fenk with "fakedns" plus an unbound server. It asks for
// web.test's A record twice through the SOCKS port's UDP relay and captures the fake address from
// the answers. It then has curl reach nginx through that address and checks both fenk's log and
// unbound's query count. The second test starts fenk with fakedns but no sniffing override and
// waits for the warning.
std::string Fenk() { return ::vexlo::test::BuildDir() + "/fenk"; }

// Serves a fixed index page on a free loopback port; the port is chosen by the member initializer,
// so it is known before the constructor writes the config.
struct Nginx {
  test::TempDir dir;
  int port = test::FreeTcpPort();
  test::Child child;
  Nginx() {
    std::filesystem::create_directories(dir / "www");
    test::WriteFile(dir / "www/index.html", "hello through a fake address\n");
    // "daemon off" keeps nginx in the foreground so the child handle owns it, and the pid and log
    // files all stay in the temp directory.
    test::WriteFile(dir / "nginx.conf", "user root; worker_processes 1; daemon off; pid " + dir / "nginx.pid" +
                                            "; error_log " + dir / "error.log" + "; events {} http { access_log " +
                                            dir / "access.log" + "; server { listen 127.0.0.1:" +
                                            std::to_string(port) + "; root " + dir / "www" + "; } }\n");
    child = test::Child({"nginx", "-c", dir / "nginx.conf"}, {}, dir / "out.log");
    EXPECT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", port); })) << child.out();
  }
};

TEST(FenkFakeDns, AConnectionToAFakeAddressIsDialledByItsDomain) {
  ASSERT_TRUE(test::exists(Fenk())) << "build fenk first";
  for (const char* p : {"nginx", "curl", "unbound"}) ASSERT_TRUE(test::HaveProgram(p)) << p << " is needed";
  Nginx web;
  // Holds the real record, so its query log tells fake answers, which never reach it, from the
  // direct outbound's real lookup.
  Unbound ub("  local-data: \"web.test. 60 IN A 127.0.0.1\"\n");
  test::TempDir dir;
  int socks = test::FreeTcpPort();
  // Port 53 traffic is routed to the dns outbound so the relayed query gets a fake answer, and the
  // fakedns destOverride lets the inbound map the fake address back to its domain.
  std::string conf = R"({
    "log": {"loglevel": "info", "error": ")" + dir / "error.log" + R"("},
    "dns": {"servers": ["fakedns", "tcp+local://127.0.0.1:)" + std::to_string(ub.udp()) + R"("]},
    "inbounds": [{"tag": "socks", "listen": "127.0.0.1", "port": )" + std::to_string(socks) + R"(,
                  "protocol": "socks", "settings": {"udp": true},
                  "sniffing": {"enabled": true, "destOverride": ["fakedns"]}}],
    "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
                  {"tag": "dns-out", "protocol": "dns"}],
    "routing": {"rules": [{"type": "field", "port": "53", "outboundTag": "dns-out"}]}
  })";
  test::WriteFile(dir / "config.json", conf);
  test::Child fenk({Fenk(), "run", "-c", dir / "config.json"}, {}, dir / "out.log");
  // Joins fenk's stdout log and its error log, so a line is found in either.
  auto log = [&] { return test::ReadFile(dir / "out.log") + test::ReadFile(dir / "error.log"); };
  ASSERT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", socks); })) << log();
  // The override is enabled here, so the startup warning that the second test waits for must be
  // absent.
  EXPECT_EQ(log().find("haven't enabled FakeDNS destOverride"), std::string::npos) << log();

  auto q = test::run({"/usr/bin/python3", ::vexlo::test::SourceDir() + "/tests/proxy/dns/socks_dns.py", "udp",
                      std::to_string(socks), "127.0.0.1", "53", "web.test/A", "web.test/A"});
  ASSERT_EQ(q.exit_code, 0) << q.out << log();
  // Both answers: the same address from the default IPv4 pool, with a TTL of 1 second.
  std::string fake;
  // The capture accepts only 198.18.x.x or 198.19.x.x, the two halves of the default IPv4 pool.
  ASSERT_TRUE(RE2::PartialMatch(q.out, R"(web\.test\. A rcode=NOERROR id_ok=1 answers=(198\.1[89]\.\d+\.\d+) ttl=1 tc=0\n)",
                                &fake))
      << q.out << log();
  // Two identical lines mean a repeated query for one name gets the same fake address.
  EXPECT_EQ(q.out, "web.test. A rcode=NOERROR id_ok=1 answers=" + fake + " ttl=1 tc=0\n" +
                       "web.test. A rcode=NOERROR id_ok=1 answers=" + fake + " ttl=1 tc=0\n");
  EXPECT_EQ(ub.Logged("web.test."), 0) << "the fake answer needs no server";

  const std::string port = std::to_string(web.port);
  auto r = test::run({"curl", "-sS", "--max-time", "20", "--socks5", "127.0.0.1:" + std::to_string(socks), "--resolve",
                      "web.test:" + port + ":" + fake, "http://web.test:" + port + "/index.html"});
  EXPECT_EQ(r.exit_code, 0) << r.out << log();
  EXPECT_EQ(r.out, "hello through a fake address\n") << log();
  EXPECT_NE(log().find("fake dns got domain: web.test for ip: " + fake), std::string::npos) << log();
  EXPECT_GE(ub.Logged("web.test. A IN"), 1) << "the direct outbound resolved the real address\n" << ub.log();
}

TEST(FenkFakeDns, AFakednsServerWithoutTheOverrideIsWarnedAbout) {
  ASSERT_TRUE(test::exists(Fenk())) << "build fenk first";
  test::TempDir dir;
  int socks = test::FreeTcpPort();
  test::WriteFile(dir / "config.json", R"({"dns": {"servers": ["fakedns"]},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(socks) + R"(, "protocol": "socks"}],
    "outbounds": [{"protocol": "freedom"}]})");
  test::Child fenk({Fenk(), "run", "-c", dir / "config.json"}, {}, dir / "out.log");
  // Polls fenk's output until the warning appears or the wait gives up.
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::ReadFile(dir / "out.log").find(
               "Defined FakeDNS but haven't enabled FakeDNS destOverride at any inbound.") != std::string::npos;
  })) << test::ReadFile(dir / "out.log");
}

}  // namespace
}  // namespace vexlo::app::dns::fakedns
