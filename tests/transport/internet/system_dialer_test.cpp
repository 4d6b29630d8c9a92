#include "transport/internet/system_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <list>

#include "support/netns.h"
#include "transport/internet/happy_eyeballs.h"

using namespace vexlo;
using namespace vexlo::common::net;
using namespace vexlo::transport::internet;

namespace {

// Runs one awaitable to completion and returns its value; the result lands in an optional because
// T is usually a Result, which need not be default-constructible.
template <class T>
T RunCoro(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  // A previous RunCoro on the same context leaves it stopped once it runs out of work, so it must
  // be restarted before running again.
  io.restart();
  // Stops as soon as the value exists, so other pending work, such as a Listeners accept loop, is
  // left for later runs instead of being drained here.
  while (!out && io.run_one() > 0) {
  }
  return std::move(*out);
}

// Returns the int value of a socket option, or the initial -1 if getsockopt does not write one.
int IntOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

// Each call starts from a default SocketConfig and applies only the lambda's edits, so cases do
// not leak settings into one another.
std::shared_ptr<SocketConfig> SockoptWith(auto&& set) {
  auto so = std::make_shared<SocketConfig>();
  set(*so);
  return so;
}

}  // namespace

TEST(HappyEyeballs, SortIPs) {
  auto A4 = ParseAddress("192.0.2.1"), B4 = ParseAddress("192.0.2.2"), C6 = ParseAddress("2001:db8::1"),
       D6 = ParseAddress("2001:db8::2");
  using V = std::vector<Address>;
  // From these cases, interleave 1 alternates families starting with the preferred one, 2 takes
  // two of a family before switching, and 0 groups all IPv4 before IPv6 while keeping the input
  // order within each family.
  struct Case { V in; bool v6first; uint32_t interleave; V out; } cases[] = {
      {{A4, B4, C6}, false, 1, {A4, C6, B4}},
      {{A4, B4, C6}, true, 1, {C6, A4, B4}},
      {{A4, B4, C6, D6}, false, 2, {A4, B4, C6, D6}},
      {{C6, A4, D6, B4}, false, 0, {A4, B4, C6, D6}},
      {{A4, B4}, true, 1, {A4, B4}},  // one family: unchanged
  };
  for (auto& c : cases) EXPECT_EQ(SortIPs(c.in, c.v6first, c.interleave), c.out);
}

// A negative idle with a positive interval is an error, while a positive idle with -1 is accepted.
// The result converts to bool; String() carries the "transport/internet:" prefix and Message()
// does not.
TEST(SystemDialer, KeepAliveValuesAreCheckedBySign) {
  EXPECT_EQ(CheckKeepAlive(-1, 30).String(),
            "transport/internet: invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: -1 30");
  EXPECT_TRUE(CheckKeepAlive(30, -1));
  // Large values are refused by range, never multiplied (the product overflows 32 bits).
  EXPECT_FALSE(CheckKeepAlive(kMaxKeepAliveSeconds, kMaxKeepAliveSeconds));
  EXPECT_EQ(CheckKeepAlive(INT_MAX, INT_MAX).Message(),
            "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: 2147483647 2147483647");
  EXPECT_TRUE(CheckKeepAlive(65536, 65536));  // 65536 * 65536 wraps to 0 in 32 bits
  // Two negatives, or zero with a negative interval, are refused as well.
  EXPECT_FALSE(CheckKeepAlive(INT_MIN, -1));
  EXPECT_FALSE(CheckKeepAlive(0, -5));
}

// With no SocketConfig the dial still enables keep-alive, with idle and interval both 45 seconds.
TEST(SystemDialer, ConnectsWithKeepAliveAndSourceAddress) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  Port port = acc.local_endpoint().port();
  auto& d = DefaultSystemDialer::Instance();

  auto s = RunCoro(io, d.DialStream(TCPDestination(LocalHostIP(), port), std::nullopt, nullptr));
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(IntOpt(s->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOpt(s->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), 45);
  EXPECT_EQ(IntOpt(s->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL), 45);

  // An idle of -1 alone turns keep-alive off rather than failing.
  auto off = SockoptWith([](SocketConfig& so) { so.tcp_keep_alive_idle = -1; });
  s = RunCoro(io, d.DialStream(TCPDestination(LocalHostIP(), port), std::nullopt, off));
  ASSERT_TRUE(s);
  EXPECT_EQ(IntOpt(s->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);

  auto custom = SockoptWith([](SocketConfig& so) {
    so.tcp_keep_alive_idle = 7;
    so.custom_sockopt.push_back({"linux", "tcp", "6", "1", "1", "int"});     // TCP_NODELAY
    so.custom_sockopt.push_back({"windows", "tcp", "6", "3", "1", "int"});   // another system: skipped
  });
  s = RunCoro(io, d.DialStream(TCPDestination(LocalHostIP(), port), ParseAddress("127.0.0.2"), custom));
  ASSERT_TRUE(s);
  EXPECT_EQ(IntOpt(s->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(IntOpt(s->native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  // On Linux, option 3 at the TCP level is TCP_CORK, so a 0 here shows the "windows" entry was not
  // applied on this system.
  EXPECT_EQ(IntOpt(s->native_handle(), IPPROTO_TCP, TCP_CORK), 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(s->native_handle(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), 0x7f000002u);

  auto bad = SockoptWith([](SocketConfig& so) {
    so.tcp_keep_alive_idle = -1;
    so.tcp_keep_alive_interval = 30;
  });
  // The same pair that CheckKeepAlive rejects makes the dial fail before connecting, with the
  // unprefixed message.
  s = RunCoro(io, d.DialStream(TCPDestination(LocalHostIP(), port), std::nullopt, bad));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: -1 30");
}

TEST(SystemDialer, UnixSocketsAndRefusedPorts) {
  asio::io_context io;
  auto dir = test::MakeTempDir();
  asio::local::stream_protocol::acceptor acc(io, asio::local::stream_protocol::endpoint(dir + "/s.sock"));
  auto& d = DefaultSystemDialer::Instance();
  auto s = RunCoro(io, d.DialStream(UnixDestination(DomainAddress(dir + "/s.sock")), std::nullopt, nullptr));
  ASSERT_TRUE(s) << s.error().String();

  // FreeTcpPort yields a port with no listener, so the connect is refused and the system's error
  // text is passed through.
  auto refused = RunCoro(io, d.DialStream(TCPDestination(LocalHostIP(), static_cast<Port>(test::FreeTcpPort())),
                                           std::nullopt, nullptr));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().String().find("Connection refused"), std::string::npos) << refused.error().String();
}

TEST(SystemDialer, DatagramSockets) {
  asio::io_context io;
  auto& d = DefaultSystemDialer::Instance();
  // With no bind settings the datagram socket stays unconnected.
  auto p = RunCoro(io, d.DialPacket(UDPDestination(LocalHostIP(), 5353), std::nullopt, nullptr));
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_FALSE(p->connected);
  auto bound = SockoptWith([](SocketConfig& so) {
    // Setting bind_address and bind_port yields a connected socket whose local address is the
    // bound one.
    so.bind_address = {127, 0, 0, 3};
    so.bind_port = static_cast<uint32_t>(test::FreeUdpPort());
  });
  p = RunCoro(io, d.DialPacket(UDPDestination(LocalHostIP(), 5353), std::nullopt, bound));
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_TRUE(p->connected);
  EXPECT_EQ(p->socket.local_endpoint().address().to_string(), "127.0.0.3");
}

// ---- inside a namespace of our own: an address whose SYNs vanish, so its connect hangs ----

namespace {
// Inside the namespace, the nft rule drops every packet to kHang on kPort, so connects to it never
// finish.
constexpr int kPort = 4433;
const char* kHang = "127.0.0.3";

// Accept loops for the race tests, all on kPort.
struct Listeners {
  explicit Listeners(asio::io_context& io) : io(io) {}
  void listen(const std::string& ip) {
    // The acceptors live in a std::list so that the reference captured by each loop stays valid
    // when more are added.
    auto& acc = acceptors.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address(ip), kPort));
    asio::co_spawn(io, [this, &acc, ip]() -> asio::awaitable<void> {
      while (true) {
        auto [ec, sock] = co_await acc.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        // An accept error, such as a closed acceptor, ends the loop.
        if (ec) co_return;
        accepted.push_back(ip);
        // Sockets are kept open so that the test can later probe whether the dialer closed its
        // side.
        sockets.push_back(std::move(sock));
      }
    }, asio::detached);
  }
  asio::io_context& io;
  std::list<asio::ip::tcp::acceptor> acceptors;
  std::vector<std::string> accepted;
  std::vector<asio::ip::tcp::socket> sockets;
};
}  // namespace

TEST(SystemDialer, RacesInANamespace) {
  if (test::NetNs::inside()) GTEST_SKIP();
  ASSERT_TRUE(test::NetNs::available() && test::HaveProgram("nft")) << "needs root and nft (scripts/setup.sh)";
  test::NetNs ns("dialer");
  ASSERT_TRUE(ns.ok());
  // Adds an output-hook filter that drops TCP to kHang:kPort, making that address hang instead of
  // being refused.
  ASSERT_EQ(ns.sh(std::string("nft add table inet t && nft add chain inet t out '{ type filter hook output priority 0; }' && "
                              "nft add rule inet t out ip daddr ") + kHang + " tcp dport " + std::to_string(kPort) + " drop")
                .exit_code,
            0);
  // Reruns this binary inside the namespace with only the SystemDialerInside tests, and requires
  // both a zero exit and the gtest PASSED banner.
  auto r = ns.RunSelf("SystemDialerInside.*");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
}

TEST(SystemDialerInside, ConnectTimesOut) {
  if (!test::NetNs::inside()) GTEST_SKIP();
  asio::io_context io;
  // The 300 ms timeout must end the hanging connect with this exact "dial tcp host:port: i/o
  // timeout" message.
  auto s = RunCoro(io, DefaultSystemDialer::Instance().DialStream(TCPDestination(ParseAddress(kHang), kPort),
                                                                   std::nullopt, nullptr, std::chrono::milliseconds(300)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), std::string("dial tcp ") + kHang + ":4433: i/o timeout");
}

TEST(SystemDialerInside, RaceSkipsAHangingAddressAfterTheDelay) {
  if (!test::NetNs::inside()) GTEST_SKIP();
  asio::io_context io;
  Listeners l(io);
  l.listen("127.0.0.2");
  l.listen("::1");
  auto so = SockoptWith([](SocketConfig& s) {
    // With interleave 1 the input A4, B4, C6 is sorted to A4, C6, B4, the same ordering as the
    // first SortIPs case.
    s.happy_eyeballs.try_delay_ms = 250;
    s.happy_eyeballs.interleave = 1;
  });
  // Order A4 (hangs), C6, B4: C6 starts after the delay and wins; B4 is never needed.
  auto start = std::chrono::steady_clock::now();
  auto s = RunCoro(io, TcpRaceDial(std::nullopt, {ParseAddress(kHang), ParseAddress("127.0.0.2"), ParseAddress("::1")},
                                    kPort, so, "race.test"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.error().String();
  // A sockaddr_in6-sized remote endpoint shows that the IPv6 attempt won.
  EXPECT_EQ(s->remote_endpoint().size(), sizeof(sockaddr_in6));
  EXPECT_GE(took, std::chrono::milliseconds(250));  // C6 waited for its turn
  // RunCoro returns as soon as the dial is done, so the accept loop needs further runs before it
  // records the connection.
  for (int i = 0; i < 100 && l.accepted.empty(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(l.accepted, std::vector<std::string>{"::1"});
}

TEST(SystemDialerInside, RaceMovesOnAtOnceAfterAFailureAndClosesLateWinners) {
  if (!test::NetNs::inside()) GTEST_SKIP();
  asio::io_context io;
  Listeners l(io);
  l.listen("127.0.0.2");
  l.listen("::1");
  auto so = SockoptWith([](SocketConfig& s) {
    // A one-minute delay would make the test time out if a refused attempt did not trigger the
    // next attempt at once.
    s.happy_eyeballs.try_delay_ms = 60000;
    s.happy_eyeballs.interleave = 1;
  });
  // A4 refused (nothing listens on 127.0.0.4): C6 starts at once instead of a minute later.
  auto s = RunCoro(io, TcpRaceDial(std::nullopt, {ParseAddress("127.0.0.4"), ParseAddress("127.0.0.2"), ParseAddress("::1")},
                                    kPort, so, "race.test"));
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(s->remote_endpoint().size(), sizeof(sockaddr_in6));

  // Both live addresses at once: one wins, the other connection is closed.
  so->happy_eyeballs.try_delay_ms = 1;
  // Two concurrent tries with a 1 ms delay start both addresses almost together, so both can
  // connect.
  so->happy_eyeballs.max_concurrent_try = 2;
  l.accepted.clear();
  l.sockets.clear();
  s = RunCoro(io, TcpRaceDial(std::nullopt, {ParseAddress("127.0.0.2"), ParseAddress("::1")}, kPort, so, "race.test"));
  ASSERT_TRUE(s);
  // A non-blocking one-byte read returns would_block only while the peer is still connected; EOF
  // or an error means the dialer closed that connection.
  auto still_open = [&] {
    size_t open = 0;
    for (auto& sock : l.sockets) {
      char c;
      std::error_code ec;
      sock.non_blocking(true);
      sock.read_some(asio::buffer(&c, 1), ec);
      if (ec == asio::error::would_block) ++open;  // still connected, nothing to read
    }
    return open;
  };
  // Until both were accepted and the loser's close has arrived (or a long while has passed).
  size_t open = 0;
  for (int i = 0; i < 100; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    open = still_open();
    // Waits until both connections were accepted and exactly one is still open, meaning the loser
    // was closed.
    if (l.sockets.size() == 2 && open == 1) break;
  }
  EXPECT_EQ(open, 1u);

  // Every address fails: the last error comes back.
  auto none = RunCoro(io, TcpRaceDial(std::nullopt, {ParseAddress("127.0.0.4"), ParseAddress("127.0.0.5")}, kPort, so, "x"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().String().find("refused"), std::string::npos);
}
