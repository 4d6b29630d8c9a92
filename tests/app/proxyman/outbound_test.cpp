// The outbound handler: Dispatch outcomes and target resolution, Dial with a source address,
// chaining by proxy tag and by dialer proxy (through microsocks), UDP-over-TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "app/proxyman/outbound/handler.h"
#include "common/buf/io_errors.h"
#include "common/session/connection_context.h"
#include "support/engine.h"
#include "support/fake_dns.h"
#include "support/sockets.h"
#include "support/subprocess.h"
#include "test_protocols.h"
#include "transport/internet/config.h"
#include "transport/pipe/pipe.h"

using namespace vexlo;
using namespace vexlo::app::proxyman;
using vexlo::common::session::ConnectionContext;

namespace {

// Builds a default SenderConfig and lets the caller's lambda set only the fields a test cares
// about, so each test names just what it changes.
SenderConfig SenderWith(std::function<void(SenderConfig&)> set) {
  SenderConfig s;
  set(s);
  return s;
}

// Sender settings are packed as a TypedMessage only when given. Without them the handler config
// carries no sender settings at all, which the tests use for handlers with default sending.
core::OutboundHandlerConfig ConfigOf(std::string tag, common::serial::TypedMessage proxy, std::optional<SenderConfig> sender = {}) {
  core::OutboundHandlerConfig c;
  c.tag = std::move(tag);
  c.proxy_settings = std::move(proxy);
  if (sender) c.sender_settings = common::serial::ToTypedMessage(std::move(*sender));
  return c;
}

// Creates the handler and registers it with the instance's outbound manager, so other handlers can
// find it by tag, as the proxy-tag and dialer-proxy chains do. A falsy status from AddHandler
// means it was added.
std::shared_ptr<outbound::Handler> AddOutbound(core::Instance& inst, const core::OutboundHandlerConfig& c) {
  auto h = outbound::Handler::New(inst.Context(), c);
  EXPECT_TRUE(h) << h.error().String();
  EXPECT_FALSE(inst.GetFeature<features::outbound::Manager>()->AddHandler({}, *h));
  return *h;
}

// Keeps the text of every error submitted to the connection's originator, so tests can check both
// how many there were and what they say.
struct Received : common::session::OutboundErrorReceiver {
  std::vector<std::string> errors;
  void submit(const Error& err) override { errors.push_back(err.String()); }
};

// What came of one Dispatch: its result, what the inbound side read, the originator's errors.
struct Outcome {
  std::string result;
  std::string downlink;  // bytes read, then "|" and the read's end ("EOF", an error text)
  std::vector<std::string> originator;
};

// Runs one Dispatch on the pool. The context gets a single outbound with the given Target, an
// empty Content and this file's error receiver. `prepare` runs after that setup and before the
// pipes are made. Any uplink is queued in the pipe before Dispatch starts, so the protocol finds
// it already waiting.
Outcome dispatch(std::shared_ptr<outbound::Handler> h, common::net::Destination target, std::string uplink = "",
                 std::function<void(ConnectionContext&)> prepare = nullptr) {
  return test::RunOnPool([=]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = ConnectionContext::make(ex);
    auto ob = std::make_shared<common::session::Outbound>();
    ob->Target = target;
    ctx->outbounds.push_back(ob);
    ctx->content = std::make_shared<common::session::Content>();
    auto receiver = std::make_shared<Received>();
    ctx->set<common::session::OutboundErrorReceiver>(receiver);
    if (prepare) prepare(*ctx);
    auto up_pipe = transport::pipe::New(ex);
    auto down_pipe = transport::pipe::New(ex);
    auto up_reader = up_pipe.first, down_reader = down_pipe.first;
    auto up_writer = up_pipe.second, down_writer = down_pipe.second;
    // With an empty uplink nothing is written and `want` is 0. The reader then never closes the
    // uplink, so the stream can only end from the handler's side.
    if (!uplink.empty()) {
      common::buf::MultiBuffer mb;
      common::buf::MergeBytes(mb, std::span(reinterpret_cast<const uint8_t*>(uplink.data()), uplink.size()));
      (void)co_await up_writer->WriteMultiBuffer(std::move(mb));
    }
    // The inbound side reads until it has the uplink echoed (or the stream ends).
    Outcome out;
    auto reader = down_reader;
    // Shared with the spawned reader. If the wait below gives up, that task can still append after
    // this coroutine has returned.
    auto down = std::make_shared<std::string>();  // the reading task may outlive this one
    const size_t want = uplink.size();
    asio::co_spawn(
        ex,
        [reader, down, want, up_writer]() -> asio::awaitable<void> {
          // Appends every read. On the first error it appends "|" and either "EOF" or the error
          // text, then stops. Once at least `want` bytes have come back it closes the uplink
          // writer, which ends the protocol's upward copy. For example, the 8-byte uplink "two
          // hops" is closed after 8 echoed bytes.
          for (;;) {
            auto rr = co_await reader->ReadMultiBuffer();
            *down += rr.mb.String();
            if (rr.err) {
              *down += "|" + (common::buf::IsEof(rr.err) ? std::string("EOF") : rr.err.String());
              co_return;
            }
            if (want && down->size() >= want) (void)up_writer->Close();
          }
        },
        asio::detached);
    common::buf::Link link{up_reader, down_writer};  // (a named link: no temporaries in co_await)
    // A falsy Status means success and is recorded as "ok". Anything else is recorded as its full
    // error chain text.
    Status st = co_await h->Dispatch(ctx, link);
    out.result = st ? st.String() : "ok";
    // Let the reading side see the end.
    for (int i = 0; i < 500 && down->find('|') == std::string::npos; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    out.downlink = *down;
    out.originator = receiver->errors;
    co_return out;
  });
}

// A TCP echo server on 127.0.0.1 that notes the peers' addresses.
class EchoServer {
 public:
  // Listens on a loopback port chosen by ListenLoopback, which writes port_. The accept thread
  // records each peer's IPv4 address as text, then hands the socket to a detached thread. That
  // thread sends back every chunk it receives until recv returns 0 or fails.
  EchoServer() {
    fd_ = test::ListenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &plen);
        // accept fails once the destructor has shut down and closed fd_, and that ends this
        // thread.
        if (c < 0) return;
        {
          std::lock_guard lock(mu_);
          char text[INET_ADDRSTRLEN];
          // inet_ntop fills `text` and returns a pointer to it, from which the stored std::string
          // is built while the buffer is still in scope.
          peers_.push_back(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text));
        }
        std::thread([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // Shutting down the listening socket wakes the blocked accept so that join returns. The
  // per-connection echo threads are detached and are not waited for.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  common::net::Port port() const { return port_; }
  // Returns a copy taken under the lock, because the accept thread may append while a test reads.
  std::vector<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  int fd_;
  common::net::Port port_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> peers_;
};

// Builds a stream config whose only set field is the socket's dialer_proxy tag, so the handler's
// own connections are dialed through the outbound with that tag.
std::shared_ptr<const transport::internet::StreamConfig> StreamWithDialerProxy(std::string tag) {
  auto s = std::make_shared<transport::internet::StreamConfig>();
  auto so = std::make_shared<transport::internet::SocketConfig>();
  so->dialer_proxy = std::move(tag);
  s->socket_settings = so;
  return s;
}

}  // namespace

// Each case makes FailOutbound return one outcome. "eof", success and cancellation all count as
// "ok" and end the downlink with EOF. A closed pipe is also "ok", but the downlink ends with the
// closed-pipe error. Any other error is wrapped, returned, and submitted to the originator exactly
// once.
TEST(OutboundDispatch, EndOfStreamClosedPipeAndCancellationAreSuccess) {
  auto inst = test::NewTestInstance(nullptr);
  struct Case {
    const char* error;
    const char* result;
    const char* downlink;
  } cases[] = {
      {"eof", "ok", "|EOF"},
      {"", "ok", "|EOF"},
      {"canceled", "ok", "|EOF"},
      {"closed pipe", "ok", "|io: read/write on closed pipe"},
      {"boom", "app/proxyman/outbound: failed to process outbound traffic > test/fail: boom", "|io: read/write on closed pipe"},
  };
  for (const auto& c : cases) {
    // A fresh, unregistered handler is made per case, so no case sees another's protocol state.
    auto h = outbound::Handler::New(inst->Context(), ConfigOf("f", common::serial::ToTypedMessage(test::FailOutboundConfig{c.error})));
    ASSERT_TRUE(h);
    auto out = dispatch(*h, common::net::TCPDestination(common::net::ParseAddress("192.0.2.1"), 80));
    EXPECT_EQ(out.result, c.result) << c.error;
    EXPECT_EQ(out.downlink, c.downlink) << c.error;
    EXPECT_EQ(out.originator.size(), std::string(c.error) == "boom" ? 1u : 0u) << c.error;
  }
  // Drains the targets FailOutbound recorded, since that list is process-wide and later tests
  // assert on it.
  test::TakeFailTargets();
}

// FakeDns has records only for known.test, so nowhere.test gets an empty response. FailOutbound
// with no error returns success, which makes the recorded target the only visible effect of the
// strategy.
TEST(OutboundDispatch, TargetStrategy) {
  auto dns = std::make_shared<test::FakeDns>();
  dns->records["known.test"] = {common::net::ParseAddress("192.0.2.5"), common::net::ParseAddress("2001:db8::5")};
  auto inst = test::NewTestInstance(dns);
  // Each call builds a new handler with the given target strategy and a FailOutbound that
  // succeeds.
  auto handler = [&](transport::internet::DomainStrategy s) {
    return outbound::Handler::New(inst->Context(), ConfigOf("t", common::serial::ToTypedMessage(test::FailOutboundConfig{}),
                                                             SenderWith([&](SenderConfig& c) { c.target_strategy = s; })))
        .value();
  };
  using transport::internet::DomainStrategy;
  // Clears targets left over from earlier tests before this test's expectations on the list.
  test::TakeFailTargets();

  // USE_IP4 tolerates a failed lookup: the dispatch succeeds and the domain target is passed on
  // unchanged.
  auto use = dispatch(handler(DomainStrategy::USE_IP4), common::net::TCPDestination(common::net::DomainAddress("nowhere.test"), 80));
  EXPECT_EQ(use.result, "ok");
  // FORCE_IP turns the failed lookup into a dispatch error, and the same text goes to the
  // originator.
  auto forced = dispatch(handler(DomainStrategy::FORCE_IP), common::net::TCPDestination(common::net::DomainAddress("nowhere.test"), 80));
  EXPECT_EQ(forced.result, "app/proxyman/outbound: failed to resolve ip for target nowhere.test > features/dns: empty response");
  EXPECT_EQ(forced.originator, std::vector<std::string>{forced.result});
  auto resolved = dispatch(handler(DomainStrategy::USE_IP4), common::net::TCPDestination(common::net::DomainAddress("known.test"), 80));
  // The domain was kept where resolution failed; the forced dispatch never reached the protocol.
  EXPECT_EQ(test::TakeFailTargets(), (std::vector<std::string>{"tcp:nowhere.test:80", "tcp:192.0.2.5:80"}));
  (void)resolved;

  // UDP whose first-seen target was IPv6: USE_IP asks for IPv6 first.
  dns->TakeQueries();
  // The target is a domain, but OriginalTarget is an IPv6 address. The expected result is a single
  // DNS query and the IPv6 record, 2001:db8::5, as the target.
  auto udp = dispatch(handler(DomainStrategy::USE_IP), common::net::UDPDestination(common::net::DomainAddress("known.test"), 53), "",
                      [](ConnectionContext& ctx) { ctx.outbound()->OriginalTarget = common::net::UDPDestination(common::net::ParseAddress("2001:db8::99"), 53); });
  EXPECT_EQ(dns->TakeQueries(), (std::vector<test::FakeDns::Query>{{"known.test", false, true}}));
  EXPECT_EQ(test::TakeFailTargets(), std::vector<std::string>{"udp:[2001:db8::5]:53"});

  // The content may ask to skip resolution.
  auto skipped = dispatch(handler(DomainStrategy::FORCE_IP), common::net::TCPDestination(common::net::DomainAddress("known.test"), 80), "",
                          [](ConnectionContext& ctx) { ctx.content->SkipDNSResolve = true; });
  EXPECT_EQ(test::TakeFailTargets(), std::vector<std::string>{"tcp:known.test:80"});
}

// RandomAddressInPrefix must keep the first prefix bits of `via` and may change the rest. Each
// case draws 200 addresses and checks every fixed bit.
TEST(OutboundDial, SourceAddressFromVia) {
  struct Case {
    const char* via;
    const char* prefix;
    uint32_t fixed_bits;
  } cases[] = {{"10.0.0.200", "24", 24}, {"10.0.0.200", "31", 31}, {"10.1.2.3", "32", 32},
               {"2001:db8::ff", "64", 64}, {"2001:db8::ff", "120", 120}};
  for (const auto& c : cases) {
    auto via = common::net::ParseAddress(c.via);
    auto v = via.IP();
    for (int i = 0; i < 200; ++i) {
      auto a = outbound::RandomAddressInPrefix(via, c.prefix);
      auto b = a.IP();
      ASSERT_EQ(b.size(), v.size());
      // Bit i sits in byte i/8, counted from the most significant bit. For example, bit 24 is the
      // top bit of byte 3, (b[3] >> 7) & 1.
      for (uint32_t bit = 0; bit < c.fixed_bits; ++bit)
        ASSERT_EQ(b[bit / 8] >> (7 - bit % 8) & 1, v[bit / 8] >> (7 - bit % 8) & 1) << c.via << "/" << c.prefix << " " << a.String();
    }
  }
  // An address near the top of its prefix never leaves it (e.g. 10.0.0.200/24 + 100).
  for (const char* bad : {"", "x", "33", "-1"})
    EXPECT_EQ(outbound::RandomAddressInPrefix(common::net::ParseAddress("10.0.0.1"), bad), common::net::ParseAddress("10.0.0.1")) << bad;

  auto inst = test::NewTestInstance(nullptr);
  EchoServer echo;
  auto h = outbound::Handler::New(inst->Context(),
                                  ConfigOf("v", common::serial::ToTypedMessage(test::PassOutboundConfig{}),
                                            SenderWith([](SenderConfig& s) { s.via = common::net::NewIPOrDomain(common::net::ParseAddress("127.0.0.2")); })))
               .value();
  auto out = dispatch(h, common::net::TCPDestination(common::net::LocalHostIP(), echo.port()), "from 127.0.0.2");
  EXPECT_EQ(out.downlink.substr(0, 14), "from 127.0.0.2");
  EXPECT_EQ(echo.peers(), std::vector<std::string>{"127.0.0.2"});

  // "origin" and "srcip" take the inbound's addresses.
  for (const char* name : {"origin", "srcip"}) {
    // The domains "origin" and "srcip" in `via` are not dialed. By these expectations,
    // SetOutboundGateway maps them to the inbound's Local and Source addresses respectively.
    auto g = outbound::Handler::New(inst->Context(), ConfigOf("g", common::serial::ToTypedMessage(test::PassOutboundConfig{}),
                                                             SenderWith([&](SenderConfig& s) { s.via = common::net::NewIPOrDomain(common::net::DomainAddress(name)); })))
                 .value();
    // A bare context is enough here, since only SetOutboundGateway is called and nothing is
    // dispatched.
    auto ctx = ConnectionContext::make(common::task::IoPool::Default().Next());
    ctx->inbound = std::make_shared<common::session::Inbound>();
    ctx->inbound->Local = common::net::TCPDestination(common::net::ParseAddress("198.51.100.1"), 1080);
    ctx->inbound->Source = common::net::TCPDestination(common::net::ParseAddress("203.0.113.9"), 5000);
    common::session::Outbound ob;
    g->SetOutboundGateway(ctx, ob);
    ASSERT_TRUE(ob.Gateway);
    EXPECT_EQ(ob.Gateway->String(), std::string(name) == "origin" ? "198.51.100.1" : "203.0.113.9");
  }
}

// "front" sends its connection through the registered "carrier" handler by proxy tag. The data
// still arrives, and the echo server sees exactly one connection for the two hops.
TEST(OutboundDial, ChainsByProxyTag) {
  auto inst = test::NewTestInstance(nullptr);
  EchoServer echo;
  AddOutbound(*inst, ConfigOf("carrier", common::serial::ToTypedMessage(test::PassOutboundConfig{})));
  auto front = AddOutbound(*inst, ConfigOf("front", common::serial::ToTypedMessage(test::PassOutboundConfig{}),
                                             SenderWith([](SenderConfig& s) { s.proxy_settings = transport::internet::ProxyConfig{"carrier", false}; })));
  // 8 is the length of "two hops". The rest of the downlink is the "|" end marker.
  auto out = dispatch(front, common::net::TCPDestination(common::net::LocalHostIP(), echo.port()), "two hops");
  EXPECT_EQ(out.downlink.substr(0, 8), "two hops");
  EXPECT_EQ(echo.peers().size(), 1u);

  // No handler is registered as "nope", so the dispatch fails with the lookup error wrapped in the
  // processing error.
  auto lost = AddOutbound(*inst, ConfigOf("lost", common::serial::ToTypedMessage(test::PassOutboundConfig{}),
                                            SenderWith([](SenderConfig& s) { s.proxy_settings = transport::internet::ProxyConfig{"nope", false}; })));
  auto failed = dispatch(lost, common::net::TCPDestination(common::net::LocalHostIP(), echo.port()), "x");
  EXPECT_EQ(failed.result,
            "app/proxyman/outbound: failed to process outbound traffic > app/proxyman/outbound: failed to get outbound handler "
            "with tag: nope");
}

// Needs the microsocks program. It is started on a free loopback port, and the test waits until
// that port accepts connections before using it.
TEST(OutboundDial, DialerProxyThroughMicrosocks) {
  ASSERT_TRUE(test::HaveProgram("microsocks")) << "microsocks missing: run scripts/setup.sh";
  auto inst = test::NewTestInstance(nullptr);
  EchoServer echo;
  const int socks_port = test::FreeTcpPort();
  auto dir = test::MakeTempDir();
  // microsocks' output goes to a log in a fresh temp directory, and test::Child keeps the process
  // for the rest of the test.
  test::Child microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, {}, dir + "/microsocks.log");
  ASSERT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", socks_port); }));

  AddOutbound(*inst, ConfigOf("socks", common::serial::ToTypedMessage(
                                             test::Socks5OutboundConfig{"127.0.0.1", static_cast<uint16_t>(socks_port)})));
  // "main" is a PassOutbound, but its dialer_proxy makes its dial go through "socks". That handler
  // runs the SOCKS5 handshake with microsocks.
  auto main = AddOutbound(*inst, ConfigOf("main", common::serial::ToTypedMessage(test::PassOutboundConfig{}),
                                            SenderWith([](SenderConfig& s) { s.stream_settings = StreamWithDialerProxy("socks"); })));
  auto out = dispatch(main, common::net::TCPDestination(common::net::LocalHostIP(), echo.port()), "carried by microsocks");
  EXPECT_EQ(out.result, "ok");
  // 21 is the length of "carried by microsocks".
  EXPECT_EQ(out.downlink.substr(0, 21), "carried by microsocks");
  // The echo server's peer is microsocks, which connected on our behalf.
  ASSERT_EQ(echo.peers().size(), 1u);

  // A chain whose carrier cannot connect reports that failure, not a plain end of stream.
  AddOutbound(*inst, ConfigOf("dead", common::serial::ToTypedMessage(
                                            test::Socks5OutboundConfig{"127.0.0.1", static_cast<uint16_t>(test::FreeTcpPort())})));
  // "dead" points at a free port with no listener, so its connection is refused.
  auto broken = AddOutbound(*inst, ConfigOf("broken", common::serial::ToTypedMessage(test::PassOutboundConfig{}),
                                              SenderWith([](SenderConfig& s) { s.stream_settings = StreamWithDialerProxy("dead"); })));
  auto failed = dispatch(broken, common::net::TCPDestination(common::net::LocalHostIP(), echo.port()), "lost");
  EXPECT_NE(failed.result.find("failed to process outbound traffic"), std::string::npos) << failed.result;
  EXPECT_NE(failed.result.find("Connection refused"), std::string::npos) << failed.result;
  // The originator hears of the carrier's failure and of the one it caused.
  ASSERT_EQ(failed.originator.size(), 2u);
  // The first originator error is the carrier's own refusal. The second equals the result returned
  // by the broken chain's Dispatch.
  EXPECT_NE(failed.originator[0].find("Connection refused"), std::string::npos) << failed.originator[0];
  EXPECT_EQ(failed.originator[1], failed.result);

  // No handler is tagged "none", so the dialer proxy cannot be found.
  auto missing = AddOutbound(*inst, ConfigOf("missing", common::serial::ToTypedMessage(test::PassOutboundConfig{}),
                                               SenderWith([](SenderConfig& s) { s.stream_settings = StreamWithDialerProxy("none"); })));
  auto no_handler = dispatch(missing, common::net::TCPDestination(common::net::LocalHostIP(), echo.port()), "x");
  EXPECT_NE(no_handler.result.find("there is no outbound handler for dialerProxy"), std::string::npos) << no_handler.result;
}

// Dialing one of the magic domains gives a connection that carries UDP datagrams inside a
// TCP-style stream, one framed datagram per message.
TEST(OutboundDial, UdpOverTcp) {
  auto inst = test::NewTestInstance(nullptr);
  // A UDP echo peer.
  uint16_t port = 0;
  int udp = test::UdpLoopback(&port);
  std::thread peer([udp] {
    // The peer answers exactly two datagrams, one per protocol version. If fewer arrive, the join
    // below waits on recvfrom.
    for (int i = 0; i < 2; ++i) {
      char buf[2048];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) return;
      ::sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  auto h = AddOutbound(*inst, ConfigOf("uot", common::serial::ToTypedMessage(test::PassOutboundConfig{})));
  auto frames = test::RunOnPool([=]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const char* magic : {"sp.udp-over-tcp.arpa", "sp.v2.udp-over-tcp.arpa"}) {
      // The port is 0 and no context is passed. The magic name alone selects the UDP-over-TCP
      // path.
      auto conn = co_await h->Dial(nullptr, common::net::TCPDestination(common::net::DomainAddress(magic), 0));
      if (!conn) co_return std::vector<std::string>{conn.error().String()};
      const bool v2 = std::string(magic).find("v2") != std::string::npos;
      std::vector<uint8_t> frame;
      if (v2) frame = {1, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 4, 'p', 'o', 'n', 'g'};
      else frame = {0, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 4, 'p', 'i', 'n', 'g'};
      // Split across two writes: a frame may span writes.
      (void)co_await (*conn)->Write(std::span(frame).first(3));
      (void)co_await (*conn)->Write(std::span(frame).subspan(3));
      std::vector<uint8_t> buf(64);
      // A single Read is expected to return the whole reply frame, and the 64-byte buffer is
      // larger than either reply.
      auto r = co_await (*conn)->Read(buf);
      std::string hex;
      // Hex-encodes the r.n bytes read, two lowercase digits per byte.
      for (size_t i = 0; i < r.n; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", buf[i]);
        hex += b;
      }
      out.push_back(r.err ? r.err.String() : hex);
      (void)(*conn)->Close();
    }
    co_return out;
  });
  peer.join();
  ::close(udp);
  // Four hex digits plus the terminator. For example, port 40000 prints as "9c40" and is spliced
  // into the expected v1 reply.
  char p[5];
  std::snprintf(p, sizeof p, "%04x", port);
  // Version 1 frames the reply with its source; version 2 in connect mode with its length only.
  EXPECT_EQ(frames, (std::vector<std::string>{"007f000001" + std::string(p) + "000470696e67", "0004706f6e67"}));
}
