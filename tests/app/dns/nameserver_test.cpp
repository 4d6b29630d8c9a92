// Name servers against a real unbound on loopback (UDP, TCP and DNS over cleartext HTTP/2),
// and the classic server against a hand-driven UDP socket that sends forged replies first.
#include "app/dns/nameserver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "common/protocol/dns/message.h"
#include "app/dns/unbound_fixture.h"
#include "support/sockets.h"
#include "support/subprocess.h"

namespace vexlo::app::dns {
namespace {

namespace wire = common::protocol::dns;
using std::chrono::seconds;

constexpr IPOption kBoth{true, true, false};
constexpr IPOption kV4{true, false, false};

// Runs `body` to its end on `io` (which outlives the servers that used it).
template <class F>
void RunIo(asio::io_context& io, F body) {
  io.restart();
  bool finished = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  // Only until the body is done: sockets' deadline timers may still be pending.
  while (!finished && io.run_one()) {
  }
  EXPECT_TRUE(finished);
}

std::string Texts(const LookupResult& r) {
  std::string s;
  for (const auto& ip : r.ips) s += (s.empty() ? "" : " ") + ip.IPText();
  return s;
}

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(NameServer, AnswersAndTtlsOverUdpTcpAndH2c) {
  asio::io_context io;
  Unbound ub;
  struct Server {
    std::string address;
    uint16_t port;
    std::optional<common::net::Address> client_ip;  // sends an EDNS0 record (DO, extended code 0)
  };
  std::vector<Server> servers = {{"127.0.0.1", uint16_t(ub.udp()), std::nullopt},
                                 {"127.0.0.1", uint16_t(ub.udp()), common::net::ParseAddress("198.51.100.7")},
                                 {"tcp+local://127.0.0.1:" + std::to_string(ub.udp()), 0, std::nullopt},
                                 {"h2c+local://127.0.0.1:" + std::to_string(ub.h2c()) + "/dns-query", 0, std::nullopt}};
  struct Case {
    std::string name;
    IPOption opt;
    std::string ips;   // empty: an error containing `err`
    uint32_t ttl;
    std::string err;
  };
  std::vector<Case> cases = {
      {"a.test", kBoth, "192.0.2.1 2001:db8::1", 60, ""},
      {"a.test.", kV4, "192.0.2.1", 60, ""},
      {"zero.test", kV4, "192.0.2.2", 1, ""},
      {"many.test", kV4, "", 60, ""},  // checked by count below
      {"nothere.test", kV4, "", 0, "rcode: 3"},
      {"v4only.test", IPOption{false, true, false}, "", 0, "empty response"},
      {"v4only.test", kBoth, "192.0.2.3", 30, ""},  // the empty AAAA answer's SOA minimum lowers the TTL
  };
  for (const auto& sv : servers) {
    SCOPED_TRACE(sv.address + (sv.client_ip ? " with client subnet" : ""));
    ServerOptions o;
    o.client_ip = sv.client_ip;
    auto s = NewServer(sv.address, sv.port, o);
    ASSERT_TRUE(s.ok()) << s.error().String();
    auto server = *s;
    RunIo(io, [&]() -> asio::awaitable<void> {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = co_await server->QueryIP(c.name, c.opt, std::chrono::seconds(10));
        if (!c.err.empty()) {
          EXPECT_FALSE(r.ok());
          if (!r.ok()) {
            EXPECT_NE(r.error().String().find(c.err), std::string::npos) << r.error().String();
          }
          continue;
        }
        EXPECT_TRUE(r.ok()) << r.error().String();
        if (!r.ok()) continue;
        if (c.name == "many.test") {
          EXPECT_EQ(r->ips.size(), 40u);
        } else {
          EXPECT_EQ(Texts(*r), c.ips);
        }
        EXPECT_EQ(r->ttl, c.ttl);
      }
    });
  }
  EXPECT_GT(ub.Logged("nothere.test. A IN"), 0);
}

TEST(NameServer, TruncatedAnswersAreAskedAgainWithEdnsThenOverTcp) {
  asio::io_context io;
  Unbound ub;
  auto s = NewServer("127.0.0.1", uint16_t(ub.udp()), {});
  ASSERT_TRUE(s.ok());
  auto server = *s;
  RunIo(io, [&]() -> asio::awaitable<void> {
    auto many = co_await server->QueryIP("many.test", kV4, seconds(10));
    EXPECT_TRUE(many.ok());
    if (many.ok()) {
      EXPECT_EQ(many->ips.size(), 40u);
    }
    auto huge = co_await server->QueryIP("huge.test", kV4, seconds(10));
    EXPECT_TRUE(huge.ok());
    if (huge.ok()) {
      EXPECT_EQ(huge->ips.size(), 100u);
    }
  });
  // many.test: once without EDNS0 (truncated at 512 bytes), once with it. huge.test: also
  // over TCP, since 100 records do not fit in 1350 bytes either.
  auto log = ub.log();
  EXPECT_EQ(ub.Logged("many.test. A IN"), 2) << log;
  EXPECT_EQ(ub.Logged("huge.test. A IN"), 3) << log;
}

TEST(NameServer, ConcurrentLookupsShareOneExchangeAndServeStaleAfterTheServerIsGone) {
  asio::io_context io;
  Unbound ub;
  FakeClock clock;
  ServerOptions o;
  o.serve_stale = true;
  o.clock = clock.fn();
  auto s = NewServer("127.0.0.1", uint16_t(ub.udp()), o);
  ASSERT_TRUE(s.ok());
  auto server = std::dynamic_pointer_cast<CachedNameServer>(*s);
  ASSERT_TRUE(server);
  int ok = 0;
  for (int i = 0; i < 20; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await server->QueryIP("a.test", kBoth, seconds(10));
          if (r.ok() && r->ips.size() == 2) ++ok;
        },
        asio::detached);
  while (ok < 20 && io.run_one()) {
  }
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(server->exchanges(), 2u);  // one A and one AAAA question for all twenty
  EXPECT_EQ(ub.Logged("a.test. A IN"), 1);
  EXPECT_EQ(ub.Logged("a.test. AAAA IN"), 1);

  // Cached: no further exchange while the answer is fresh.
  clock.now += seconds(59);
  RunIo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await server->QueryIP("a.test", kBoth, seconds(10));
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(r->ttl, 1u);
    }
  });
  EXPECT_EQ(server->exchanges(), 2u);

  // Expired and the server gone: the stale answer is served with TTL 1; the refresh fails.
  ub.Stop();
  clock.now += seconds(3600);
  RunIo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await server->QueryIP("a.test", kBoth, seconds(2));
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(Texts(*r), "192.0.2.1 2001:db8::1");
      EXPECT_EQ(r->ttl, 1u);
    }
  });
  // The background refresh asks again (and fails: nobody answers).
  while (server->exchanges() < 4 && io.run_one()) {
  }
  EXPECT_EQ(server->exchanges(), 4u);
}

TEST(NameServer, DohRefusesItsOwnHostAndUnbuiltKindsSaySo) {
  asio::io_context io;
  auto s = NewServer("h2c+local://dns.test:1/dns-query", 0, {});
  ASSERT_TRUE(s.ok());
  auto server = std::dynamic_pointer_cast<CachedNameServer>(*s);
  EXPECT_EQ(server->Name(), "DOHL//dns.test:1");
  RunIo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await server->QueryIP("DNS.test", kBoth, seconds(10));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_NE(r.error().String().find("tries to resolve itself!"), std::string::npos) << r.error().String();
    }
  });
  EXPECT_EQ(server->exchanges(), 0u);
  for (std::string a : {"quic+local://127.0.0.1"}) {
    auto q = NewServer(a, 0, {});
    ASSERT_FALSE(q.ok()) << a;
    EXPECT_NE(q.error().String().find("not supported by this build"), std::string::npos) << q.error().String();
  }
  struct Name {
    std::string address;
    uint16_t port;
    std::string name;
  };
  for (const auto& n : std::vector<Name>{{"1.1.1.1", 0, "UDP:1.1.1.1:53"},
                                        {"dns.example", 5353, "UDP:DNS.EXAMPLE:5353"},
                                        {"tcp://1.1.1.1", 0, "TCP//1.1.1.1:53"},
                                        {"TCP+LOCAL://[::1]:54", 0, "TCPL//[::1]:54"},
                                        {"h2c://example.com/q", 0, "DOH//example.com"}}) {
    auto q = NewServer(n.address, n.port, {});
    ASSERT_TRUE(q.ok()) << n.address << ": " << q.error().String();
    EXPECT_EQ((*q)->Name(), n.name);
  }
  EXPECT_EQ((*NewServer("localhost", 0, {}))->Name(), "localhost");
}

// DNS over HTTPS checks the server's certificate: unbound's leaf is signed by a test CA that
// the system does not trust, so the lookup fails in the handshake and nothing is cached.
TEST(NameServer, DohOverTlsRefusesAnUntrustedCertificate) {
  asio::io_context io;
  test::TempDir dir;
  MakeCertificates(dir);
  Unbound ub("", dir / "leaf.pem", dir / "leaf.key");
  auto s = NewServer("https+local://127.0.0.1:" + std::to_string(ub.h2c()) + "/dns-query", 0, {});
  ASSERT_TRUE(s.ok()) << s.error().String();
  auto server = std::dynamic_pointer_cast<CachedNameServer>(*s);
  EXPECT_EQ(server->Name(), "DOHL//127.0.0.1:" + std::to_string(ub.h2c()));
  RunIo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await server->QueryIP("a.test", kV4, seconds(10));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_NE(r.error().String().find("TLS handshake with 127.0.0.1"), std::string::npos) << r.error().String();
    }
  });
  EXPECT_EQ(server->cache().size(), 0u);
  EXPECT_EQ(ub.Logged("a.test."), 0);
}

// A UDP "server" that answers every query first with a reply under another ID, then one for
// another name, then one of another type, and only then with the right answer.
TEST(NameServer, ForgedRepliesAreIgnored) {
  asio::io_context io;
  uint16_t port = 0;
  int fd = test::UdpLoopback(&port);
  ASSERT_GE(fd, 0);
  std::thread peer([fd] {
    for (int q = 0; q < 1; ++q) {
      uint8_t buf[1500];
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) return;
      auto query = wire::Parse(std::span(buf, size_t(n)));
      if (!query) return;
      auto send = [&](wire::Message m) {
        std::vector<uint8_t> out;
        (void)wire::Pack(m, out);
        sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      };
      auto answer = [&](uint16_t id, std::string name, uint16_t t, std::string ip) {
        wire::Message m;
        m.header.id = id;
        m.header.response = true;
        m.questions.push_back({name, t, wire::kClassIN});
        wire::Record r;
        r.name = name;
        r.type = wire::type::A;
        r.ttl = 60;
        r.ip = common::net::ParseAddress(ip);
        m.answers.push_back(r);
        return m;
      };
      const auto& qn = query->questions[0].name;
      send(answer(uint16_t(query->header.id + 1), qn, wire::type::A, "6.6.6.1"));
      send(answer(query->header.id, "evil.test.", wire::type::A, "6.6.6.2"));
      send(answer(query->header.id, qn, wire::type::MX, "6.6.6.3"));
      send(answer(query->header.id, qn, wire::type::A, "192.0.2.77"));
    }
  });
  auto s = NewServer("127.0.0.1", port, {});
  ASSERT_TRUE(s.ok());
  RunIo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await (*s)->QueryIP("good.test", kV4, seconds(10));
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(Texts(*r), "192.0.2.77");
    }
  });
  peer.join();
  close(fd);
}

}  // namespace
}  // namespace vexlo::app::dns

namespace vexlo::app::dns {
namespace {

// Our queries as tshark decodes them: a capture file of raw IPv4 packets holding one query
// each, read by tshark's DNS dissector.
TEST(NameServer, QueriesDecodeWithTshark) {
  ASSERT_TRUE(test::HaveProgram("tshark")) << "tshark is needed";
  struct Case {
    std::optional<common::net::Address> client;
    size_t padding;
  };
  std::vector<Case> cases = {{common::net::ParseAddress("198.51.100.77"), 0},
                             {common::net::ParseAddress("2001:db8:aaaa:bbbb:cccc::1"), 0},
                             {std::nullopt, 150}};
  std::string pcap;
  auto put32 = [&](uint32_t v) { pcap.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { pcap.append(reinterpret_cast<const char*>(&v), 2); };
  put32(0xa1b2c3d4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(101);  // raw IP
  for (const auto& c : cases) {
    auto q = BuildQuery("example.com.", wire::type::A, c.client, c.padding);
    std::vector<uint8_t> msg;
    ASSERT_FALSE(wire::Pack(q, msg));
    // The OPT record: payload 1350, extended response code 0, version 0, DO.
    std::vector<uint8_t> opt = {0x00, 0x00, 0x29, 0x05, 0x46, 0x00, 0x00, 0x80, 0x00};
    EXPECT_NE(std::search(msg.begin(), msg.end(), opt.begin(), opt.end()), msg.end());
    size_t udp_len = 8 + msg.size(), ip_len = 20 + udp_len;
    std::string pkt = {0x45, 0, char(ip_len >> 8), char(ip_len), 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,
                       char(0xc3), 0x50, 0, 53, char(udp_len >> 8), char(udp_len), 0, 0};
    pkt.append(msg.begin(), msg.end());
    put32(0);
    put32(0);
    put32(uint32_t(pkt.size()));
    put32(uint32_t(pkt.size()));
    pcap += pkt;
  }
  test::TempDir dir;
  test::WriteFile(dir / "q.pcap", pcap);
  auto r = test::run({"tshark", "-r", dir / "q.pcap", "-V", "-Y", "dns"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  for (std::string want : {"UDP payload size: 1350", "Higher bits in extended RCODE: 0x00",
                           "DO bit: Accepts DNSSEC security RRs", "Option: CSUBNET - Client subnet",
                           "Family: IPv4 (1)", "Source Netmask: 24", "Client Subnet: 198.51.100.0",
                           "Family: IPv6 (2)", "Source Netmask: 96", "Client Subnet: 2001:db8:aaaa:bbbb:cccc::",
                           "Option: PADDING", "Option Length: 150"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
}

}  // namespace
}  // namespace vexlo::app::dns
