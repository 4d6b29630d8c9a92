// SOCKS 5 UDP ASSOCIATE with a python3 client: DNS to dnsmasq, large datagrams, fragments.
#include <gtest/gtest.h>

#include "engines.h"
#include "support/subprocess.h"

namespace vexlo::test {
namespace {

const std::string kClient = std::string(VEXLO_SOURCE_DIR) + "/tests/proxy/e2e/socks_udp_client.py";

EngineOptions udp_engine(bool password) {
  EngineOptions o = SocksEngine(false);
  if (password) {
    auto c = SocksConfig(true);
    c->accounts = {{"u", "p"}};
    o.inbound = std::make_shared<proxy::socks::Server>(c, std::make_shared<features::policy::DefaultManager>());
  }
  return o;
}

TEST(SocksUDP, DnsQueryToDnsmasq) {
  if (!have_program("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
  int dns_port = free_udp_port();
  Child dnsmasq({"dnsmasq", "-d", "-k", "--port=" + std::to_string(dns_port), "--listen-address=127.0.0.1",
                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/a.test/192.0.2.1"});
  for (bool password : {false, true}) {
    InProcessEngine e(udp_engine(password));
    std::vector<std::string> argv = {"python3", kClient};
    if (password) argv.insert(argv.end(), {"--user", "u", "--pass", "p"});
    argv.insert(argv.end(), {"dns", std::to_string(e.port()), std::to_string(dns_port), "a.test"});
    // dnsmasq may need a moment to bind: retry until it answers.
    RunResult r;
    wait_until([&] {
      r = run(argv, {}, std::chrono::seconds(30));
      return r.exit_code == 0;
    });
    EXPECT_EQ(r.out, "192.0.2.1\n") << r.out;
  }
}

class UdpEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    server_ = Child({"python3", kClient, "echo-server", dir_ + "/port"});
    ASSERT_TRUE(wait_until([&] { return !read_file(dir_ + "/port").empty(); }));
    port_ = read_file(dir_ + "/port");
  }
  std::string dir_, port_;
  Child server_;
};

TEST_F(UdpEcho, DatagramsUpTo64KiBIntact) {
  InProcessEngine e(udp_engine(false));
  auto r = run({"python3", kClient, "echo", std::to_string(e.port()), port_, "1", "1400", "8192", "8193", "20000",
                "65497"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("ok 65497"), std::string::npos) << r.out;
}

TEST_F(UdpEcho, ConeRepliesCarryTheirTrueSources) {
  std::string dir2 = make_temp_dir();
  Child second({"python3", kClient, "echo-server", dir2 + "/port"});
  ASSERT_TRUE(wait_until([&] { return !read_file(dir2 + "/port").empty(); }));
  InProcessEngine e(udp_engine(false));
  auto r = run({"python3", kClient, "cone", std::to_string(e.port()), port_, read_file(dir2 + "/port")});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(UdpEcho, FragmentsAreDropped) {
  InProcessEngine e(udp_engine(false));
  auto r = run({"python3", kClient, "frag", std::to_string(e.port()), port_});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

}  // namespace
}  // namespace vexlo::test
