// The whole tunnel inside network namespaces made here: a "server" namespace holds an HTTP
// server and dnsmasq on an address that the "client" namespace reaches only through its
// default route; the real `vexlo-core console` runs in the client namespace and `vexloctl
// connect` hands it a document whose outbound is freedom. Traffic must pass through the
// adapter, and disconnect (or a restart after kill -9) must give the namespace back exactly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "support/harness.h"
#include "support/netns.h"

namespace vexlo::test {
namespace {

constexpr const char* kServerIp = "203.0.113.10";
// The VPN server named in connect: it gets a bypass route, so it is not the test's server.
constexpr const char* kVpnServer = "203.0.113.99";
// The adapter's first DNS server: inside this test the server namespace answers on it.
constexpr const char* kAdapterDns = "1.1.1.1";

class TunnelE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(NetNs::available()) << "needs root and ip";
    for (const char* p : {"nginx", "dnsmasq", "curl", "dig", "python3", "nft"}) ASSERT_TRUE(HaveProgram(p)) << p << " missing";
    ASSERT_TRUE(srv.ok() && cli.ok());
    std::string a = "vxa" + std::to_string(getpid()), b = "vxb" + std::to_string(getpid());
    ASSERT_EQ(run({"ip", "link", "add", a, "type", "veth", "peer", "name", b}).exit_code, 0);
    ASSERT_EQ(run({"ip", "link", "set", a, "netns", cli.name()}).exit_code, 0);
    ASSERT_EQ(run({"ip", "link", "set", b, "netns", srv.name()}).exit_code, 0);
    ASSERT_EQ(cli.sh("ip addr add 192.0.2.2/24 dev " + a + " && ip link set " + a + " up").exit_code, 0);
    ASSERT_EQ(srv.sh("ip addr add 192.0.2.1/24 dev " + b + " && ip link set " + b + " up && ip addr add " +
                     std::string(kServerIp) + "/32 dev lo && ip addr add " + kAdapterDns + "/32 dev lo && ip -6 addr add 2001:db8:1::1/64 dev " + b +
                     " nodad && ip -6 addr add 2001:db8:99::10/128 dev lo")
                  .exit_code,
              0);
    ASSERT_EQ(cli.sh("ip -6 addr add 2001:db8:1::2/64 dev " + a + " nodad && ip -6 route add default via 2001:db8:1::1")
                  .exit_code,
              0);
    // The client's old resolver sits on its own subnet: it must not be asked while connected.
    cli.SetResolver("nameserver 192.0.2.1\n");
    dev_a = a;

    ::mkdir((dir / "www").c_str(), 0755);
    ASSERT_EQ(run({"sh", "-c", "head -c 8388608 /dev/urandom > " + dir / "www/blob"}).exit_code, 0);
    WriteFile(dir / "nginx.conf", "user root; worker_processes 1; daemon off; pid " + dir / "nginx.pid" +
                                       "; error_log " + dir / "nginx-error.log" +
                                       "; events { worker_connections 8192; } http { access_log " + dir / "access.log" +
                                       "; server { listen " + kServerIp + ":8080 backlog=4096; listen [2001:db8:99::10]:8080; root " + dir / "www" +
                                       "; } }\n");
    http = Child(srv.exec({"nginx", "-c", dir / "nginx.conf"}), SpawnOptions{{}, false, dir / "http.log", ""});
    dns = Child(srv.exec({"dnsmasq", "-d", "-k", "--port=53", "--listen-address=" + std::string(kServerIp) + "," + kAdapterDns,
                          "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/a.test/198.51.100.7",
                          "--log-queries", "--log-facility=" + dir / "dnsmasq.log"}),
                SpawnOptions{{}, false, dir / "dnsmasq.out", ""});
    ASSERT_TRUE(WaitUntil([&] { return srv.sh(std::string("ss -ltn | grep -q ") + kServerIp + ":8080").exit_code == 0; }));
    WriteFile(dir / "config.json", R"({"log":{"access":"none","loglevel":"warning"},"outbounds":[{"protocol":"freedom","tag":"direct"}]})");
  }

  // What the namespace's networking looks like: every route table, the rules, resolv.conf.
  std::string snapshot() {
    return cli.sh("ip -4 route show table all; ip -6 route show table all | grep -v '^local\\|^multicast\\|fe80'; "
                  "ip -4 rule; ip -6 rule; cat /etc/resolv.conf")
        .out;
  }

  std::unique_ptr<Child> StartConsole() {
    auto env = ShellEnv(dir);
    return std::make_unique<Child>(cli.exec({built("vexlo-core"), "console"}),
                                   SpawnOptions{env, true, dir / "console.out", ""});
  }
  bool ConsoleReady() { return exists(SocketPath(dir)) && ctl({"status"}).code == 0; }

  Exit ctl(const std::vector<std::string>& args) { return run(built("vexloctl"), args, ShellEnv(dir), dir); }
  Exit connect() { return ctl({"connect", "--config", dir / "config.json", "--server", kVpnServer, "--name", "Тест"}); }

  long AdapterPackets() {
    auto r = cli.sh("cat /sys/class/net/VexloVPN/statistics/rx_packets /sys/class/net/VexloVPN/statistics/tx_packets");
    long a = 0, b = 0;
    if (std::sscanf(r.out.c_str(), "%ld %ld", &a, &b) != 2) return -1;
    return a + b;
  }

  TempDir dir;
  NetNs srv{"tsrv"}, cli{"tcli"};
  std::string dev_a;
  Child http, dns;
};

TEST_F(TunnelE2E, TrafficGoesThroughTheAdapterAndDisconnectRestoresTheMachine) {
  auto console = StartConsole();
  ASSERT_TRUE(WaitUntil([&] { return ConsoleReady(); }, kPatience)) << ReadFile(dir / "console.out");

  // Without a default route there is nothing to connect through.
  Exit e = connect();
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "ошибка: маршрут по умолчанию не найден\n");
  ASSERT_EQ(cli.sh("ip route add default via 192.0.2.1 dev " + dev_a).exit_code, 0);

  // A document with a comment fails before anything starts.
  WriteFile(dir / "comment.json", "{\"outbounds\":[]} // no");
  e = ctl({"connect", "--config", dir / "comment.json", "--server", kServerIp});
  EXPECT_EQ(e.code, 1);
  EXPECT_TRUE(e.err.starts_with("ошибка: конфиг сервера не читается: ")) << e.err;

  const std::string before = snapshot();
  e = connect();
  ASSERT_EQ(e.code, 0) << e.out << e.err << ReadFile(LogPath(dir));
  EXPECT_NE(e.out.find("state: on\n"), std::string::npos) << e.out;
  long packets_at_start = AdapterPackets();
  ASSERT_GE(packets_at_start, 0) << "no adapter";

  // Bulk TCP: the whole file arrives intact.
  auto want = run({"sha256sum", dir / "www/blob"}).out.substr(0, 64);
  auto got = cli.sh(std::string("curl -sS --max-time 60 http://") + kServerIp + ":8080/blob | sha256sum");
  EXPECT_EQ(got.out.substr(0, 64), want) << got.out;

  // IPv6 goes through the adapter too (the engine leaves by the old IPv6 default route).
  auto v6 = cli.sh("curl -sS --max-time 30 -o /dev/null -w '%{http_code}' 'http://[2001:db8:99::10]:8080/blob'");
  EXPECT_EQ(v6.out, "200") << v6.out;
  EXPECT_NE(cli.sh("ip -6 route get 2001:db8:99::10").out.find("dev VexloVPN"), std::string::npos);

  // DNS over UDP reaches dnsmasq through the adapter; the old resolver on the subnet is
  // replaced by the adapter's servers.
  auto dig = cli.sh(std::string("dig +short +time=5 +tries=2 @") + kServerIp + " a.test");
  EXPECT_EQ(dig.out, "198.51.100.7\n") << dig.out;
  EXPECT_EQ(ReadFile("/etc/netns/" + cli.name() + "/resolv.conf").find("192.0.2.1"), std::string::npos);

  // Many connections at once, all complete.
  WriteFile(dir / "many.py", R"(import socket, sys, concurrent.futures as cf
def one(i):
    s = socket.create_connection((sys.argv[1], 8080), timeout=60)
    s.sendall(b"GET /blob HTTP/1.0\r\nRange: bytes=0-999\r\n\r\n")
    data = b""
    while True:
        b = s.recv(65536)
        if not b: break
        data += b
    s.close()
    return data.startswith(b"HTTP/1.1 206") and len(data.split(b"\r\n\r\n", 1)[1]) == 1000
with cf.ThreadPoolExecutor(max_workers=int(sys.argv[2])) as ex:
    ok = sum(ex.map(one, range(int(sys.argv[2]))))
print(ok)
)");
  // Twice: the second round's source ports are often those of flows of the first that have
  // just ended, whose connections on the adapter's side are still in TIME-WAIT.
  for (int round = 0; round < 2; ++round) {
    auto many = cli.sh("python3 " + dir / "many.py" + " " + kServerIp + " 1000");
    EXPECT_EQ(many.out, "1000\n") << "round " << round << ": " << many.out;
  }
  EXPECT_NE(ReadFile(dir / "access.log").find("\"GET /blob HTTP/1.0\" 206"), std::string::npos);
  EXPECT_GT(AdapterPackets(), packets_at_start + 1000);

  // The engine's own traffic went out directly: its connections to the server were made.
  EXPECT_NE(ReadFile(dir / "dnsmasq.log").find("a.test"), std::string::npos);

  e = ctl({"disconnect"});
  EXPECT_EQ(e.code, 0);
  EXPECT_NE(e.out.find("state: off\n"), std::string::npos);
  EXPECT_EQ(snapshot(), before);
  EXPECT_LT(AdapterPackets(), 0) << "adapter still there";

  // kill -9 while connected, then a new start puts everything back.
  ASSERT_EQ(connect().code, 0);
  EXPECT_NE(snapshot(), before);
  ::kill(console->pid(), SIGKILL);
  console->wait(std::chrono::seconds(30));
  console.reset();
  ::unlink(SocketPath(dir).c_str());
  console = StartConsole();
  ASSERT_TRUE(WaitUntil([&] { return ConsoleReady(); }, kPatience)) << ReadFile(dir / "console.out");
  EXPECT_EQ(snapshot(), before);
}

// Packets to port 53 leaving by the client's physical interface, those of the engine (marked)
// and all others; the counts as "marked unmarked".
std::string DnsCounters(const NetNs& ns) {
  auto r = ns.sh("nft list chain inet vxleak out | sed -n 's/.*counter packets \\([0-9]*\\).*/\\1/p' | tr '\\n' ' '");
  return r.out;
}

TEST_F(TunnelE2E, Ipv6ServerNoDnsLeakAndUnreachableDestinationsAnsweredAtOnce) {
  auto console = StartConsole();
  ASSERT_TRUE(WaitUntil([&] { return ConsoleReady(); }, kPatience)) << ReadFile(dir / "console.out");
  ASSERT_EQ(cli.sh("ip route add default via 192.0.2.1 dev " + dev_a).exit_code, 0);
  const std::string before = snapshot();
  WriteFile(dir / "leak.nft", "table inet vxleak { chain out { type filter hook output priority 0;\n"
                              "  oifname \"" + dev_a + "\" meta l4proto { tcp, udp } th dport 53 meta mark 0x5658 counter\n"
                              "  oifname \"" + dev_a + "\" meta l4proto { tcp, udp } th dport 53 meta mark != 0x5658 counter\n}\n}\n");
  ASSERT_EQ(cli.sh("nft -f " + dir / "leak.nft").exit_code, 0);
  ASSERT_EQ(DnsCounters(cli), "0 0 ");

  // An IPv6 literal as the VPN server keeps the old IPv6 gateway through a host route.
  Exit e = ctl({"connect", "--config", dir / "config.json", "--server", "2001:db8:2::99", "--name", "v6"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << ReadFile(LogPath(dir));
  EXPECT_NE(cli.sh("ip -6 route show 2001:db8:2::99/128").out.find("via 2001:db8:1::1"), std::string::npos)
      << cli.sh("ip -6 route").out;

  // The system resolver's queries go through the adapter; the engine sends them on (marked),
  // nothing else asks a DNS server by the physical interface, though the old resolver sits on
  // its subnet.
  EXPECT_EQ(cli.sh("getent ahostsv4 a.test | head -1 | cut -d' ' -f1").out, "198.51.100.7\n");
  EXPECT_EQ(cli.sh("dig +short +time=5 +tries=2 a.test").out, "198.51.100.7\n");
  std::string counts = DnsCounters(cli);
  EXPECT_NE(counts.rfind("0 ", 0), 0u) << "the engine sent no query: " << counts;
  EXPECT_TRUE(counts.ends_with(" 0 ")) << "queries around the tunnel: " << counts;

  // Nothing listens on port 9: the engine cannot reach it. The first connection is reset,
  // later ones are refused before they are made, and a datagram to it gets ICMPv6
  // port-unreachable instead of silence.
  const std::string url = "'http://[2001:db8:99::10]:9/'";
  EXPECT_EQ(cli.sh("curl -sS --max-time 60 -o /dev/null " + url).exit_code, 56);  // reset
  EXPECT_EQ(cli.sh("curl -sS --max-time 60 -o /dev/null " + url).exit_code, 7);   // refused
  WriteFile(dir / "udp.py", R"(import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.settimeout(60)
s.connect(("2001:db8:99::10", 9))
s.send(b"x")
try:
    s.recv(16)
    print("answer")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timeout")
)");
  EXPECT_EQ(cli.sh("python3 " + dir / "udp.py").out, "refused\n");
  // Reachable ports of the same address are untouched.
  EXPECT_EQ(cli.sh("curl -sS --max-time 60 -o /dev/null -w '%{http_code}' 'http://[2001:db8:99::10]:8080/blob'").out, "200");

  e = ctl({"disconnect"});
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace vexlo::test
