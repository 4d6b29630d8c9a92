// Dial, DialSystem and LookupForIP: domain strategies, SRV/TXT rewriting and racing, with a
// fixed DNS feature and, inside a network namespace of the test's own, with dnsmasq.
#include "transport/internet/dialer.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <net/if.h>

#include "support/fake_dns.h"
#include "features/dns/localdns/client.h"
#include "support/engine.h"
#include "support/netns.h"

using namespace vexlo;
using namespace vexlo::common::net;
using namespace vexlo::transport::internet;
using Query = test::FakeDns::Query;

namespace {

// Builds a socket config that sets only the domain and address-port strategies; every other field
// keeps its default.
std::shared_ptr<SocketConfig> sockopt(DomainStrategy s, AddressPortStrategy aps = AddressPortStrategy::None) {
  auto so = std::make_shared<SocketConfig>();
  so->domain_strategy = s;
  so->address_port_strategy = aps;
  return so;
}

// Runs LookupForIP through test::RunOnPool and returns its result; the lambda captures domain,
// strategy and source address by value.
Result<std::vector<Address>> lookup(const std::string& domain, DomainStrategy s, std::optional<Address> local) {
  return test::RunOnPool([=]() { return LookupForIP(domain, s, local); });
}

// The same pattern for DialSystem, always with a null first argument.
ConnResult DialSystemOnPool(Destination dest, std::shared_ptr<const SocketConfig> so) {
  return test::RunOnPool([=]() { return DialSystem(nullptr, dest, so); });
}

// Accepts on a loopback port and keeps the sockets.
class Acceptor {
 public:
  // Port 0 lets the kernel choose; port_ is read from the bound acceptor, which works because acc_
  // is declared before port_.
  explicit Acceptor(const std::string& ip, Port port = 0)
      : acc_(io_, {asio::ip::make_address(ip), port}), port_(acc_.local_endpoint().port()) {
    // Accepts in a blocking loop and keeps every socket, so connections stay open until the
    // Acceptor goes away; the first accept error ends the thread.
    thread_ = std::thread([this] {
      for (;;) {
        std::error_code ec;
        asio::ip::tcp::socket s(io_);
        acc_.accept(s, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        accepted_.push_back(std::move(s));
      }
    });
  }
  ~Acceptor() {
    std::error_code ec;
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    // The shutdown just above makes the blocked accept fail, which ends the thread, so this join
    // returns.
    thread_.join();
  }
  Port port() const { return port_; }
  // Counts accepted connections under the same lock the accept thread takes.
  size_t count() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }

 private:
  // Never run: the acceptor and sockets are used only with blocking calls.
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  Port port_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<asio::ip::tcp::socket> accepted_;
};

}  // namespace

// Each case checks both the queries the fake DNS received (domain, IPv4 asked, IPv6 asked) and the
// first address or the error text.
TEST(LookupForIP, FamiliesAskedAndFallback) {
  test::RegisterEngine();
  auto dns = std::make_shared<test::FakeDns>();
  dns->records["dual.test"] = {ParseAddress("192.0.2.1"), ParseAddress("2001:db8::1")};
  dns->records["v6.test"] = {ParseAddress("2001:db8::6")};
  // Installs the fake as the DNS feature; the later InitSystemDialer(nullptr, nullptr) takes it
  // away again.
  InitSystemDialer(dns, nullptr);
  const auto v4 = ParseAddress("192.0.2.9"), v6 = ParseAddress("2001:db8::9");
  struct Case {
    const char* domain;
    DomainStrategy s;
    std::optional<Address> local;
    std::vector<Query> queries;
    std::string answer;  // first address, or the error
  } cases[] = {
      {"dual.test", DomainStrategy::USE_IP, std::nullopt, {{"dual.test", true, true}}, "192.0.2.1"},
      {"dual.test", DomainStrategy::FORCE_IP6, std::nullopt, {{"dual.test", false, true}}, "[2001:db8::1]"},
      // The preferred family is empty: the fallback family is asked next.
      {"v6.test", DomainStrategy::USE_IP46, std::nullopt, {{"v6.test", true, false}, {"v6.test", false, true}}, "[2001:db8::6]"},
      {"v6.test", DomainStrategy::FORCE_IP4, std::nullopt, {{"v6.test", true, false}}, "empty response"},
      // With a source address only its family is asked for, and there is no fallback query.
      {"dual.test", DomainStrategy::USE_IP46, v4, {{"dual.test", true, false}}, "192.0.2.1"},
      {"dual.test", DomainStrategy::USE_IP46, v6, {{"dual.test", false, true}}, "[2001:db8::1]"},
      {"v6.test", DomainStrategy::USE_IP46, v4, {{"v6.test", true, false}}, "empty response"},
      {"dual.test", DomainStrategy::USE_IP6, v4, {}, "empty response"},
  };
  // The last case, USE_IP6 with an IPv4 source, sends no query at all and fails at once.
  for (const auto& c : cases) {
    auto r = lookup(c.domain, c.s, c.local);
    EXPECT_EQ(dns->TakeQueries(), c.queries) << c.domain << " " << static_cast<int>(c.s);
    EXPECT_EQ(r ? r->front().String() : r.error().Message(), c.answer) << c.domain << " " << static_cast<int>(c.s);
  }
  // With no DNS feature, a lookup fails with an Error-severity message.
  InitSystemDialer(nullptr, nullptr);
  auto none = lookup("dual.test", DomainStrategy::USE_IP, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "DNS client not initialized");
  EXPECT_EQ(none.error().Severity(), common::log::Severity::Error);
}

TEST(DialSystem, DomainStrategies) {
  test::RegisterEngine();
  test::LogCapture log;
  Acceptor acceptor("127.0.0.1");
  auto dns = std::make_shared<test::FakeDns>();
  dns->records["local.test"] = {ParseAddress("127.0.0.1")};
  dns->records["v6only.invalid"] = {ParseAddress("::1")};
  InitSystemDialer(dns, nullptr);

  auto c = DialSystemOnPool(TCPDestination(DomainAddress("local.test"), acceptor.port()), sockopt(DomainStrategy::USE_IP));
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->RemoteAddr().String(), "tcp:127.0.0.1:" + std::to_string(acceptor.port()));
  EXPECT_TRUE(log.contains("replace destination with tcp:127.0.0.1:" + std::to_string(acceptor.port())));

  // A force strategy fails with the DNS feature's error; a use strategy dials the domain.
  auto forced = DialSystemOnPool(TCPDestination(DomainAddress("v6only.invalid"), acceptor.port()), sockopt(DomainStrategy::FORCE_IP4));
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().String(), "features/dns: empty response");
  // USE_IP4 logs the failed lookup and dials the name itself, and the system cannot resolve a
  // .invalid name, so the error names the domain.
  auto used = DialSystemOnPool(TCPDestination(DomainAddress("v6only.invalid"), acceptor.port()), sockopt(DomainStrategy::USE_IP4));
  ASSERT_FALSE(used);
  EXPECT_NE(used.error().String().find("dial tcp v6only.invalid:"), std::string::npos) << used.error().String();
  EXPECT_TRUE(log.contains("failed to resolve ip > features/dns: empty response"));

  // Keep-alive values of opposite signs fail every dial.
  auto bad = sockopt(DomainStrategy::AS_IS);
  bad->tcp_keep_alive_idle = -1;
  bad->tcp_keep_alive_interval = 30;
  // The acceptor is live, so this failure can only come from the keep-alive check.
  auto refused = DialSystemOnPool(TCPDestination(LocalHostIP(), acceptor.port()), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: -1 30");

  // The dialer proxy needs an outbound manager.
  auto chained = sockopt(DomainStrategy::AS_IS);
  chained->dialer_proxy = "next";
  // With dialer_proxy set and no outbound manager, the dial fails instead of connecting directly.
  auto no_manager = DialSystemOnPool(TCPDestination(LocalHostIP(), acceptor.port()), chained);
  ASSERT_FALSE(no_manager);
  EXPECT_EQ(no_manager.error().Message(), "there is no outbound manager for dialerProxy");
  InitSystemDialer(nullptr, nullptr);
}

TEST(DialSystem, OptionFailuresAreLoggedAndTheDialGoesOn) {
  test::RegisterEngine();
  test::LogCapture log;
  Acceptor acceptor("127.0.0.1");
  auto so = sockopt(DomainStrategy::AS_IS);
  so->interface = "lo";
  auto bound = DialSystemOnPool(TCPDestination(LocalHostIP(), acceptor.port()), so);
  ASSERT_TRUE(bound) << bound.error().String();
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_NE((*bound)->AsSysConn(), nullptr);
  ASSERT_EQ(getsockopt((*bound)->AsSysConn()->NativeFd(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");

  so = sockopt(DomainStrategy::AS_IS);
  // The dialer rejects this custom option with "No opt!", logs it at Info and still connects.
  so->custom_sockopt.push_back({"", "tcp", "6", "", "1", "int"});
  auto still = DialSystemOnPool(TCPDestination(LocalHostIP(), acceptor.port()), so);
  ASSERT_TRUE(still) << still.error().String();
  EXPECT_TRUE(log.contains("[Info] transport/internet: failed to apply socket options > transport/internet: No opt!"));
}

TEST(Dial, PicksTheTransportDialer) {
  test::RegisterEngine();
  Acceptor acceptor("127.0.0.1");
  // A null stream config dials plain TCP.
  auto plain = test::RunOnPool([&]() { return Dial(nullptr, TCPDestination(LocalHostIP(), acceptor.port()), nullptr); });
  ASSERT_TRUE(plain) << plain.error().String();

  auto config = std::make_shared<MemoryStreamConfig>();
  config->protocol_name = "carrier-pigeon";
  auto unknown = test::RunOnPool([&]() { return Dial(nullptr, TCPDestination(LocalHostIP(), acceptor.port()), config); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "carrier-pigeon dialer not registered");
  EXPECT_EQ(unknown.error().Severity(), common::log::Severity::Error);

  // UDP always goes to the "udp" dialer, whatever the transport.
  auto udp = test::RunOnPool([&]() { return Dial(nullptr, UDPDestination(LocalHostIP(), 9), config); });
  ASSERT_TRUE(udp) << udp.error().String();
  EXPECT_TRUE((*udp)->IsDatagram());
  EXPECT_EQ((*udp)->RemoteAddr().String(), "udp:127.0.0.1:9");

  auto unix_dest = test::RunOnPool([&]() { return Dial(nullptr, UnixDestination(DomainAddress("/nonexistent")), nullptr); });
  ASSERT_FALSE(unix_dest);
  EXPECT_EQ(unix_dest.error().Message(), "unknown network UNIX");

  // The registries keep their first entry: registering tcp again fails with an error naming it.
  EXPECT_EQ(RegisterTransportDialer("tcp", nullptr).Message(), "tcp dialer already registered");
  EXPECT_EQ(RegisterProtocolConfigCreator("tcp", nullptr).Message(), "protocol tcp is already registered");
  EXPECT_EQ(CreateTransportConfig("carrier-pigeon").error().Message(), "unknown transport protocol: carrier-pigeon");
}

// ---- inside a namespace: dnsmasq answers, one address whose SYNs vanish ----

namespace {
// Every namespace listener uses this port, and the nft rule drops TCP to it on 127.0.0.3.
constexpr Port kNsPort = 4433;
}

// Sets up a private network namespace and runs this binary again inside it for the DialerInside
// tests; inside, this test skips itself so it does not recurse.
TEST(DialerNs, InNamespace) {
  if (test::NetNs::inside()) GTEST_SKIP();
  ASSERT_TRUE(test::NetNs::available() && test::HaveProgram("nft") && test::HaveProgram("dnsmasq"))
      << "needs root, nft and dnsmasq (scripts/setup.sh)";
  test::NetNs ns("dialns");
  ASSERT_TRUE(ns.ok());
  auto dir = test::MakeTempDir();
  test::WriteFile(dir + "/hosts",
                   "127.0.0.2 race.test\n127.0.0.3 race.test\n::1 race.test\n::1 v6only.test\n"
                   "127.0.0.2 srvtarget.test\n127.0.0.2 srv.test\n127.0.0.2 _vx._tcp.srv.test\n");
  ASSERT_EQ(ns.sh("nft add table inet t && nft add chain inet t out '{ type filter hook output priority 0; }' && "
                  "nft add rule inet t out ip daddr 127.0.0.3 tcp dport " + std::to_string(kNsPort) + " drop")
                .exit_code,
            0);
  test::Child dnsmasq(ns.exec({"dnsmasq", "-d", "-k", "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces",
                               "--no-resolv", "--no-hosts", "--user=root", "--addn-hosts=" + dir + "/hosts",
                               "--srv-host=_vx._tcp.srv.test,srvtarget.test," + std::to_string(kNsPort) + ",0,0",
                               "--txt-record=txt.test,hello", "--txt-record=txt.test,127.0.0.2:" + std::to_string(kNsPort)}),
                      {}, dir + "/dnsmasq.log");
  // Short resolver time-outs keep system lookups inside the namespace quick when a name is
  // missing.
  ns.SetResolver("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n");
  // Waits until dnsmasq's log shows it read the hosts file, so the inner tests do not start before
  // it answers.
  ASSERT_TRUE(test::WaitUntil([&] { return ns.sh("grep -q 'read " + dir + "/hosts' " + dir + "/dnsmasq.log").exit_code == 0; }))
      << test::ReadFile(dir + "/dnsmasq.log");
  // The run passes only when all three DialerInside tests pass and none is skipped.
  auto r = ns.RunSelf("DialerInside.*");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 3 tests"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

namespace {
// Listens on 127.0.0.2 and ::1 at the namespace's port.
struct NsListeners {
  NsListeners() : v4("127.0.0.2", kNsPort), v6("::1", kNsPort) {}
  Acceptor v4, v6;
};

class DialerInside : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the namespace these tests skip, and DialerNs.InNamespace runs them inside.
    if (!test::NetNs::inside()) GTEST_SKIP();
    test::RegisterEngine();
    // The local DNS client asks the system resolver, which SetResolver pointed at dnsmasq.
    dns_ = std::make_shared<features::dns::localdns::Client>();
    InitSystemDialer(dns_, nullptr);
  }
  // Removes the client so later tests start without a DNS feature.
  void TearDown() override { InitSystemDialer(nullptr, nullptr); }
  std::shared_ptr<features::dns::Client> dns_;
};
}  // namespace

TEST_F(DialerInside, StrategiesOnANameWithOnlyAAAA) {
  NsListeners l;
  auto dest = TCPDestination(DomainAddress("v6only.test"), kNsPort);
  // dnsmasq has only an AAAA record for v6only.test, so a forced IPv4 lookup finds nothing.
  auto forced = DialSystemOnPool(dest, sockopt(DomainStrategy::FORCE_IP4));
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().Message(), "empty response");
  // "useipv4" gives up on the engine's DNS and lets the system resolve the domain.
  auto used = DialSystemOnPool(dest, sockopt(DomainStrategy::USE_IP4));
  ASSERT_TRUE(used) << used.error().String();
  EXPECT_EQ((*used)->RemoteAddr().address, ParseAddress("::1"));
  // "useipv4v6" finds nothing for IPv4 and falls back to IPv6.
  test::LogCapture log;
  auto fallback = DialSystemOnPool(dest, sockopt(DomainStrategy::USE_IP46));
  ASSERT_TRUE(fallback) << fallback.error().String();
  EXPECT_TRUE(log.contains("replace destination with tcp:[::1]:4433"));
}

TEST_F(DialerInside, SrvAndTxtRewriting) {
  NsListeners l;
  test::LogCapture log;
  struct Case {
    const char* dest;
    AddressPortStrategy aps;
    const char* replaced;  // the logged rewrite, or empty
  } cases[] = {
      {"_vx._tcp.srv.test", AddressPortStrategy::SrvPortAndAddress, "tcp:srvtarget.test:4433"},
      {"_vx._tcp.srv.test", AddressPortStrategy::SrvPortOnly, "tcp:_vx._tcp.srv.test:4433"},
      {"txt.test", AddressPortStrategy::TxtPortAndAddress, "tcp:127.0.0.2:4433"},
  };
  for (const auto& c : cases) {
    auto conn = DialSystemOnPool(TCPDestination(DomainAddress(c.dest), 1), sockopt(DomainStrategy::AS_IS, c.aps));
    ASSERT_TRUE(conn) << c.dest << ": " << conn.error().String();
    EXPECT_EQ((*conn)->RemoteAddr().String(), "tcp:127.0.0.2:4433");
    EXPECT_TRUE(log.contains(std::string("replace destination with ") + c.replaced)) << c.replaced;
  }
  // Fewer than three labels: the SRV step fails quietly and the dial goes on unchanged.
  auto unchanged = DialSystemOnPool(TCPDestination(DomainAddress("srv.test"), kNsPort),
                               sockopt(DomainStrategy::AS_IS, AddressPortStrategy::SrvPortOnly));
  // srv.test resolves through the hosts file and the listener is on kNsPort, so the unchanged dial
  // still connects.
  ASSERT_TRUE(unchanged) << unchanged.error().String();
}

TEST_F(DialerInside, RacesTheAddressesOfAName) {
  NsListeners l;
  // race.test has 127.0.0.2, 127.0.0.3 (hangs) and ::1. Without racing a hang on the first
  // tried address would cost the whole 16 s connect time-out; racing finds a live one.
  auto so = sockopt(DomainStrategy::USE_IP);
  // A 200 ms try delay starts the next address long before a hanging attempt would time out.
  so->happy_eyeballs.try_delay_ms = 200;
  so->happy_eyeballs.interleave = 1;
  // Each of three dials must land on a live address, never on 127.0.0.3.
  for (int i = 0; i < 3; ++i) {
    auto conn = DialSystemOnPool(TCPDestination(DomainAddress("race.test"), kNsPort), so);
    ASSERT_TRUE(conn) << conn.error().String();
    EXPECT_NE((*conn)->RemoteAddr().address, ParseAddress("127.0.0.3"));
  }
}
