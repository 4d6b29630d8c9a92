// SOCKS 5 UDP ASSOCIATE with a python3 client: DNS to dnsmasq, large datagrams, fragments.
#include <gtest/gtest.h>

#include "fenk_engine.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

const std::string kClient = ::vexlo::test::SourceDir() + "/tests/proxy/e2e/socks_udp_client.py";

EngineDoc UdpEngine(bool password) { return EngineDoc().WithAccounts(password ? R"([{"user": "u", "pass": "p"}])" : ""); }

TEST(SocksUDP, DnsQueryToDnsmasq) {
  int dns_port = FreeUdpPort();
  Child dnsmasq({"dnsmasq", "-d", "-k", "--port=" + std::to_string(dns_port), "--listen-address=127.0.0.1",
                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/a.test/192.0.2.1"});
  for (bool password : {false, true}) {
    FenkEngine e(UdpEngine(password));
    ASSERT_TRUE(e.ok()) << e.log();
    std::vector<std::string> argv = {"python3", kClient};
    if (password) argv.insert(argv.end(), {"--user", "u", "--pass", "p"});
    argv.insert(argv.end(), {"dns", std::to_string(e.port()), std::to_string(dns_port), "a.test"});
    // dnsmasq may need a moment to bind: retry until it answers.
    RunResult r;
    WaitUntil([&] {
      r = run(argv, {}, std::chrono::seconds(30));
      return r.exit_code == 0;
    });
    EXPECT_EQ(r.out, "192.0.2.1\n") << r.out << e.log();
  }
}

class UdpEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Child({"python3", kClient, "echo-server", dir_ / "port"});
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir_ / "port").empty(); }));
    port_ = ReadFile(dir_ / "port");
    ASSERT_TRUE(e_.ok()) << e_.log();
  }
  TempDir dir_;
  std::string port_;
  Child server_;
  FenkEngine e_;
};

// Sizes stop at 8000 bytes here: the engine's SOCKS inbound still drops datagrams that do not
// fit one 8 KiB buffer; the test of that mend goes up to 64 KiB.
TEST_F(UdpEcho, DatagramsIntact) {
  auto r = run({"python3", kClient, "echo", std::to_string(e_.port()), port_, "1", "1400", "4096", "8000"});
  EXPECT_EQ(r.exit_code, 0) << r.out << e_.log();
  EXPECT_NE(r.out.find("ok 8000"), std::string::npos) << r.out;
}

TEST_F(UdpEcho, ConeRepliesCarryTheirTrueSources) {
  TempDir dir2;
  Child second({"python3", kClient, "echo-server", dir2 / "port"});
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir2 / "port").empty(); }));
  auto r = run({"python3", kClient, "cone", std::to_string(e_.port()), port_, ReadFile(dir2 / "port")});
  EXPECT_EQ(r.exit_code, 0) << r.out << e_.log();
}

TEST_F(UdpEcho, FragmentsAreDropped) {
  auto r = run({"python3", kClient, "frag", std::to_string(e_.port()), port_});
  EXPECT_EQ(r.exit_code, 0) << r.out << e_.log();
}

// New datagram connections from a client are admitted only while its association lives.
TEST(SocksUDP, PermissionEndsWithTheAssociation) {
  TempDir dir;
  Child server({"python3", kClient, "echo-server", dir / "port"});
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir / "port").empty(); }));
  FenkEngine e(EngineDoc::Password());
  ASSERT_TRUE(e.ok()) << e.log();
  auto r = run({"python3", kClient, "--user", "alice", "--pass", "s3cret", "ends", std::to_string(e.port()),
                ReadFile(dir / "port")});
  EXPECT_EQ(r.exit_code, 0) << r.out << e.log();
}

}  // namespace
}  // namespace vexlo::test
