// `fenk run -c` with the example document is a working local proxy.
#include <gtest/gtest.h>

#include "peers.h"
#include "support/subprocess.h"

namespace vexlo::test {
namespace {

TEST(FenkRun, ExampleDocumentIsALocalProxy) {
  std::string fenk = std::string(VEXLO_BUILD_DIR) + "/fenk";
  if (run({"test", "-x", fenk}).exit_code != 0) GTEST_SKIP() << "fenk not built";
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  std::string dir = make_temp_dir();
  int port = free_tcp_port();
  std::string doc = read_file(std::string(VEXLO_SOURCE_DIR) + "/examples/local-proxy.json");
  auto at = doc.find("\"port\": 10808");
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, 13, "\"port\": " + std::to_string(port));
  write_file(dir + "/config.json", doc);
  ASSERT_EQ(run({fenk, "test", "-c", dir + "/config.json"}).exit_code, 0);

  Child engine({fenk, "run", "-c", dir + "/config.json"}, {}, dir + "/fenk.log");
  ASSERT_TRUE(wait_until([&] { return tcp_port_open("127.0.0.1", port); })) << read_file(dir + "/fenk.log");
  std::string url = "http://127.0.0.1:" + std::to_string(n.port) + "/index.html";
  for (const char* scheme : {"socks5h", "socks4a", "http"}) {
    auto r = run({"curl", "-sS", "--max-time", "30", "-x", std::string(scheme) + "://127.0.0.1:" + std::to_string(port), url});
    EXPECT_EQ(r.out, "hello from nginx\n") << scheme << ": " << r.out;
  }

  // UDP ASSOCIATE on the same port, to dnsmasq.
  if (have_program("dnsmasq")) {
    int dns_port = free_udp_port();
    Child dnsmasq({"dnsmasq", "-d", "-k", "--port=" + std::to_string(dns_port), "--listen-address=127.0.0.1",
                   "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/a.test/192.0.2.1"},
                  {}, dir + "/dnsmasq.log");
    RunResult r;
    wait_until([&] {
      r = run({"python3", std::string(VEXLO_SOURCE_DIR) + "/tests/proxy/e2e/socks_udp_client.py", "dns",
               std::to_string(port), std::to_string(dns_port), "a.test"},
              {}, std::chrono::seconds(30));
      return r.exit_code == 0;
    });
    EXPECT_EQ(r.out, "192.0.2.1\n") << r.out << read_file(dir + "/fenk.log");
  }
  EXPECT_EQ(engine.stop(2), 0) << read_file(dir + "/fenk.log");
}

}  // namespace
}  // namespace vexlo::test
