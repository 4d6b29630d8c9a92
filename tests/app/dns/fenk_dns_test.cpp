// The real fenk with a "dns" section: a SOCKS client asks for a name, the direct outbound's
// domain strategy resolves it through our DNS client and name server (unbound over TCP here,
// and a hosts entry replacing one name by another), and the HTTP server behind the name
// answers. A server asked through the routing dispatcher is refused until that path exists.
#include <gtest/gtest.h>

#include "app/dns/unbound_fixture.h"
#include "support/subprocess.h"

namespace vexlo::app::dns {
namespace {

std::string Fenk() { return std::string(VEXLO_BUILD_DIR) + "/fenk"; }

TEST(FenkDns, DirectOutboundResolvesThroughTheDnsSection) {
  ASSERT_TRUE(test::exists(Fenk())) << "build fenk first";
  ASSERT_TRUE(test::HaveProgram("curl"));
  Unbound ub("  local-data: \"web.test. 60 IN A 127.0.0.1\"\n");
  test::TempDir dir;
  test::WriteFile(dir / "index.html", "served by the peer\n");
  int http = test::FreeTcpPort();
  test::Child web({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path(),
                   std::to_string(http)},
                  {}, dir / "web.log");
  ASSERT_TRUE(test::wait_until([&] { return test::TcpPortOpen("127.0.0.1", http); }));
  int socks = test::FreeTcpPort();
  std::string conf = R"({
    "log": {"loglevel": "debug"},
    "dns": {"servers": ["tcp+local://127.0.0.1:)" + std::to_string(ub.udp()) + R"("],
            "hosts": {"alias.test": "web.test", "gone.test": "#3"}},
    "inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": )" + std::to_string(socks) + R"(}],
    "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}}]
  })";
  test::WriteFile(dir / "config.json", conf);
  test::Child fenk({Fenk(), "run", "-c", dir / "config.json"}, {}, dir / "fenk.log");
  ASSERT_TRUE(test::wait_until([&] { return test::TcpPortOpen("127.0.0.1", socks); })) << fenk.out();
  struct Case {
    std::string host;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"web.test", true}, {"alias.test", true}, {"gone.test", false}}) {
    auto r = test::run({"curl", "-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                        "http://" + c.host + ":" + std::to_string(http) + "/index.html"});
    if (c.ok) {
      EXPECT_EQ(r.exit_code, 0) << c.host << ": " << r.out << "\n" << fenk.out();
      EXPECT_NE(r.out.find("served by the peer"), std::string::npos) << c.host << ": " << r.out;
    } else {
      EXPECT_NE(r.exit_code, 0) << c.host;
    }
  }
  // Both names went to unbound as web.test (the second from the cache or asked again).
  EXPECT_GE(ub.Logged("web.test. A IN"), 1) << ub.log();
  EXPECT_EQ(ub.Logged("alias.test."), 0);
  EXPECT_EQ(ub.Logged("gone.test."), 0);
}

TEST(FenkDns, ServersThatNeedTheDispatcherAreRefusedForNow) {
  test::TempDir dir;
  test::WriteFile(dir / "config.json", R"({"dns": {"servers": ["127.0.0.1"]},
    "outbounds": [{"protocol": "freedom"}]})");
  auto r = test::run({Fenk(), "test", "-c", dir / "config.json"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("not supported by this build"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexlo::app::dns
