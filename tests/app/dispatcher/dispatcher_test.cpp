// The dispatcher's sniffing, overriding, routing, statistics and access-log entries, driven
// through in-memory pipes.
#include "app/dispatcher/default_dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/dispatcher/should_override.h"
#include "app/dispatcher/sniffer.h"
#include "app/proxyman/outbound/manager.h"
#include "common/buf/co_test.h"
#include "common/buf/io_errors.h"
#include "common/errors/sentinels.h"
#include "common/log/handler.h"
#include "common/session/connection_context.h"
#include "common/task/io_pool.h"
#include "support/hex_fixture.h"

namespace vexlo::app::dispatcher {
namespace {

using vexlo::testing::Bytes;
using vexlo::testing::ReadHexLines;
namespace buf = common::buf;
using SessionContext = std::shared_ptr<common::session::ConnectionContext>;

// What an outbound saw of one dispatched connection.
struct Seen {
  // Plain fields are written by the outbound coroutine and read after io_ runs; the two atomics
  // are the ones read across threads when the dispatch runs on another thread.
  bool done = false;
  std::string tag;
  common::net::Destination target, route_target, original;
  std::string protocol;
  std::map<std::string, std::string> attributes;
  std::string first;  // the first bytes read from the link
  std::atomic<bool> on_io_thread{false};
  std::atomic<bool> finished{false};  // set last, for a dispatch on another thread
};

// Outbound handler that records the routing outcome into a shared Seen. With read_first it waits
// on the link for the first buffer, so tests that never write must turn it off.
class Recorder final : public features::outbound::Handler {
 public:
  Recorder(std::string tag, std::shared_ptr<Seen> seen, bool read_first = true)
      : tag_(std::move(tag)), seen_(std::move(seen)), read_first_(read_first) {}
  std::string Tag() const override { return tag_; }
  std::optional<common::serial::TypedMessage> SenderSettings() const override { return std::nullopt; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Records the target, route target and original target as the outbound context holds them, then
  // the sniffed protocol and any attributes.
  asio::awaitable<Status> Dispatch(SessionContext ctx, common::buf::Link link) override {
    auto* ob = ctx->outbound();
    seen_->tag = tag_;
    seen_->target = ob->Target;
    seen_->route_target = ob->RouteTarget;
    seen_->original = ob->OriginalTarget;
    seen_->protocol = ctx->content->Protocol;
    if (ctx->content->Attributes) seen_->attributes = *ctx->content->Attributes;
    if (read_first_) {
      // One read: it takes whatever the pipe holds at that moment.
      auto r = co_await link.reader->ReadMultiBuffer();
      seen_->first = r.mb.String();
    }
    seen_->done = true;
    // Checked on the coroutine's own thread, before finished is published.
    seen_->on_io_thread = common::task::IoPool::OnIoThread();
    (void)common::CloseIfClosable(link.writer.get());
    // Stored after every other field: a thread that loads finished as true also sees the writes
    // before it, as both atomic operations are sequentially consistent by default.
    seen_->finished = true;
    co_return Status{};
  }

 private:
  std::string tag_;
  std::shared_ptr<Seen> seen_;
  bool read_first_;
};

// A router that sends everything to one tag.
class FixedRouter final : public features::routing::Router {
 public:
  // Router that answers every query with one outbound tag and an optional rule tag; every other
  // route field is empty or zero.
  explicit FixedRouter(std::string tag, std::string rule = "") : tag_(std::move(tag)), rule_(std::move(rule)) {}
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  asio::awaitable<Result<std::shared_ptr<features::routing::Route>>> PickRoute(std::shared_ptr<features::routing::Context>) override {
    struct R final : features::routing::Route {
      std::string tag, rule;
      std::map<std::string, std::string> GetAttributes() const override { return {}; }
      std::string GetInboundTag() const override { return {}; }
      std::vector<common::net::Address> GetLocalIPs() const override { return {}; }
      common::net::Port GetLocalPort() const override { return 0; }
      common::net::Network GetNetwork() const override { return common::net::Network::TCP; }
      std::string GetProtocol() const override { return {}; }
      bool GetSkipDNSResolve() const override { return false; }
      std::vector<common::net::Address> GetSourceIPs() const override { return {}; }
      common::net::Port GetSourcePort() const override { return 0; }
      std::string_view GetTargetDomain() const override { return {}; }
      std::vector<common::net::Address> GetTargetIPs() const override { return {}; }
      common::net::Port GetTargetPort() const override { return 0; }
      std::string GetUser() const override { return {}; }
      common::net::Port GetVlessRoute() const override { return 0; }
      std::optional<uint32_t> GetUserLevel() const override { return std::nullopt; }
      std::string GetOriginalTarget() const override { return {}; }
      std::string GetRouteTarget() const override { return {}; }
      std::string GetInboundName() const override { return {}; }
      std::string GetOutboundTag() const override { return tag; }
      std::vector<std::string> GetOutboundGroupTags() const override { return {}; }
      std::string GetRuleTag() const override { return rule; }
    };
    auto r = std::make_shared<R>();
    r->tag = tag_;
    r->rule = rule_;
    co_return std::shared_ptr<features::routing::Route>(r);
  }
  Status AddRule(const common::serial::TypedMessage&, bool) override { return {}; }
  Status RemoveRule(std::string_view) override { return {}; }
  std::vector<std::shared_ptr<features::routing::Route>> ListRule() override { return {}; }

 private:
  std::string tag_, rule_;
};

// Atomic-backed counter: Add returns the new value and Set returns the old one.
struct Counter final : features::stats::Counter {
  std::atomic<int64_t> v{0};
  int64_t Value() const override { return v; }
  int64_t Set(int64_t x) override { return v.exchange(x); }
  int64_t Add(int64_t d) override { return v += d; }
};

// Online map over a set, so adding an IP twice counts once and Count is the number of distinct
// IPs.
struct OnlineMap final : features::stats::OnlineMap {
  std::set<std::string> ips;
  void AddIP(const std::string& ip) override { ips.insert(ip); }
  void RemoveIP(const std::string& ip) override { ips.erase(ip); }
  int64_t Count() const override { return static_cast<int64_t>(ips.size()); }
  std::vector<std::string> List() const override { return {ips.begin(), ips.end()}; }
  std::map<std::string, std::chrono::system_clock::time_point> IPTimeMap() const override { return {}; }
};

// Counters and online maps by name; everything else as the no-op manager.
class Stats final : public features::stats::Manager {
 public:
  // Keyed by the full name the dispatcher registers, so tests look entries up by that string.
  std::map<std::string, std::shared_ptr<Counter>> counters;
  std::map<std::string, std::shared_ptr<OnlineMap>> maps;
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Registering a name again returns the existing counter, so repeated registrations share one
  // value.
  Result<std::shared_ptr<features::stats::Counter>> RegisterCounter(std::string_view n) override {
    auto& c = counters[std::string(n)];
    if (!c) c = std::make_shared<Counter>();
    return std::shared_ptr<features::stats::Counter>(c);
  }
  Status UnregisterCounter(std::string_view) override { return {}; }
  std::shared_ptr<features::stats::Counter> GetCounter(std::string_view n) override {
    auto it = counters.find(std::string(n));
    return it == counters.end() ? nullptr : it->second;
  }
  void VisitCounters(const std::function<bool(const std::string&, const std::shared_ptr<features::stats::Counter>&)>&) override {}
  Result<std::shared_ptr<features::stats::OnlineMap>> RegisterOnlineMap(std::string_view n) override {
    auto& m = maps[std::string(n)];
    if (!m) m = std::make_shared<OnlineMap>();
    return std::shared_ptr<features::stats::OnlineMap>(m);
  }
  Status UnregisterOnlineMap(std::string_view) override { return {}; }
  std::shared_ptr<features::stats::OnlineMap> GetOnlineMap(std::string_view n) override {
    auto it = maps.find(std::string(n));
    return it == maps.end() ? nullptr : it->second;
  }
  // Channels are refused with an error.
  Result<std::shared_ptr<features::stats::Channel>> RegisterChannel(std::string_view) override {
    return Error::New("not implemented");
  }
  Status UnregisterChannel(std::string_view) override { return {}; }
  std::shared_ptr<features::stats::Channel> GetChannel(std::string_view) override { return nullptr; }
  std::vector<std::string> GetAllOnlineUsers() override { return {}; }
};

// Keeps the default session settings but sets all three stats flags for every level.
class StatsPolicy final : public features::policy::Manager {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  features::policy::Session ForLevel(uint32_t) const override {
    auto s = features::policy::SessionDefault();
    s.Stats = {true, true, true};
    return s;
  }
  features::policy::System ForSystem() const override { return {}; }
};

// Log sink that keeps only access messages, as printed text; the mutex guards lines against
// concurrent Handle calls.
struct AccessLog final : common::log::Handler {
  std::mutex mu;
  std::vector<std::string> lines;
  void Handle(const common::log::Message& m) override {
    if (!dynamic_cast<const common::log::AccessMessage*>(&m)) return;
    std::lock_guard lock(mu);
    lines.push_back(m.String());
  }
};

// Each test gets a fresh io_context and Seen; make builds a dispatcher, session a connection
// context, and dispatch feeds a client and drives io_.
class Dispatching : public ::testing::Test {
 protected:
  void SetUp() override { seen_ = std::make_shared<Seen>(); }

  // Every call builds a new outbound manager whose only handler, "direct", writes into the current
  // seen_, so a test that reuses the fixture must replace seen_ before calling make.
  std::shared_ptr<DefaultDispatcher> make(std::shared_ptr<features::routing::Router> router = nullptr,
                                          std::shared_ptr<features::policy::Manager> policy = nullptr,
                                          bool read_first = true) {
    ohm_ = std::make_shared<proxyman::outbound::Manager>(common::ValueContext());
    (void)ohm_->AddHandler(common::ValueContext(), std::make_shared<Recorder>("direct", seen_, read_first));
    // Without an explicit router or policy the library defaults are used.
    if (!router) router = std::make_shared<features::routing::DefaultRouter>();
    if (!policy) policy = std::make_shared<features::policy::DefaultManager>();
    // A fresh stats manager for each dispatcher, kept for the asserts.
    stats_ = std::make_shared<Stats>();
    return std::make_shared<DefaultDispatcher>(ohm_, router, policy, stats_);
  }

  SessionContext session(bool sniff, std::vector<std::string> override_for = {}, bool route_only = false,
                         std::vector<std::string> excluded = {}) {
    auto ctx = common::session::ConnectionContext::make(io_.get_executor());
    ctx->inbound = std::make_shared<common::session::Inbound>();
    ctx->inbound->Tag = "socks";
    ctx->inbound->Source = common::net::TCPDestination(common::net::IPv4Address(192, 0, 2, 9), 50000);
    ctx->content = std::make_shared<common::session::Content>();
    auto& r = ctx->content->SniffingRequest;
    r.Enabled = sniff;
    r.OverrideDestinationForProtocol = std::move(override_for);
    r.RouteOnly = route_only;
    r.ExcludeForDomain = std::move(excluded);
    return ctx;
  }

  // Dispatches, writes the client's pieces (with a pause between them), and runs until the
  // outbound has seen the connection.
  void dispatch(std::shared_ptr<DefaultDispatcher> d, SessionContext ctx, common::net::Destination dest,
                std::vector<Bytes> pieces, std::chrono::milliseconds gap = std::chrono::milliseconds(50)) {
    // Dispatch returns the client side of the link at once; the outbound runs later, while io_ is
    // stepped.
    auto link = d->Dispatch(ctx, dest);
    ASSERT_TRUE(link.ok());
    bool finished = false;
    // Writes the pieces from a coroutine on io_, gap apart, so sniffing sees them arrive over
    // time.
    asio::co_spawn(
        io_,
        [&, link = *link]() -> asio::awaitable<void> {
          for (size_t i = 0; i < pieces.size(); ++i) {
            if (i) {
              asio::steady_timer t(io_, gap);
              co_await t.async_wait(asio::use_awaitable);
            }
            buf::MultiBuffer mb;
            buf::MergeBytes(mb, pieces[i]);
            // Datagram flows carry their destination on the first buffer of each piece.
            if (dest.network == common::net::Network::UDP) mb.front()->UDP = dest;
            (void)co_await link.writer->WriteMultiBuffer(std::move(mb));
          }
          finished = true;
        },
        asio::detached);
    // At most 3000 steps of 10 ms, about 30 s, ending early once the outbound has recorded the
    // connection and every piece was written.
    for (int i = 0; i < 3000 && !(seen_->done && finished); ++i) step();
    ASSERT_TRUE(seen_->done);
  }

  // Runs the context a little (it may have run out of work before).
  void step() {
    // run_for returns at once on a context that stopped for lack of work; restart lets it run new
    // work again.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(10));
  }

  asio::io_context io_;
  std::shared_ptr<Seen> seen_;
  std::shared_ptr<proxyman::outbound::Manager> ohm_;
  std::shared_ptr<Stats> stats_;
};

// The first line of the fixture file: a ClientHello naming example.com, as the asserts below
// expect.
Bytes TlsHello() { return ReadHexLines("tests/common/protocol/tls/testdata/openssl_example_com.hex").at(0); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// For clients that send in several pieces: the real budget (200 ms) is shorter than the
// stalls of a loaded machine under the sanitizers.
constexpr std::chrono::seconds kPatientBudget{20};

const common::net::Destination kIP443 = common::net::TCPDestination(common::net::IPv4Address(192, 0, 2, 1), 443);

TEST_F(Dispatching, TlsRouteOnlyKeepsTheTargetAndOverrideReplacesIt) {
  auto d = make();
  // Route-only: sniffing gives routing the domain while the outbound still dials the IP.
  dispatch(d, session(true, {"tls"}, true), kIP443, {TlsHello()});
  EXPECT_EQ(seen_->protocol, "tls");
  EXPECT_EQ(seen_->target, kIP443);
  EXPECT_EQ(seen_->route_target, common::net::TCPDestination(common::net::DomainAddress("example.com"), 443));
  EXPECT_EQ(seen_->first, str(TlsHello()));  // every sniffed byte reaches the outbound

  // Replaced before make, since make hands the current seen_ to the new recorder.
  seen_ = std::make_shared<Seen>();
  d = make();
  // Without route-only the sniffed domain replaces the target and the dialled IP moves to the
  // original target.
  dispatch(d, session(true, {"tls"}, false), kIP443, {TlsHello()});
  EXPECT_EQ(seen_->target, common::net::TCPDestination(common::net::DomainAddress("example.com"), 443));
  EXPECT_EQ(seen_->original, kIP443);
}

TEST_F(Dispatching, HelloSplitAfterThreeBytes) {
  Bytes hello = TlsHello();
  // The sniffer narrows: 3 bytes give no clue, the rest gives the name.
  Sniffer s(nullptr);
  // Three bytes are too few to decide, which must read as "need more data" and not as a failed
  // sniff.
  auto first = s.Sniff(std::span<const uint8_t>(hello).first(3), common::net::Network::TCP);
  EXPECT_TRUE(first.error().Is(common::errors::NotEnoughInformation()));
  auto whole = s.Sniff(hello, common::net::Network::TCP);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->Domain(), "example.com");

  auto d = make();
  // The pieces come 50 ms apart: a budget that a stalled machine cannot use up in between.
  d->set_sniffing_budget(kPatientBudget);
  // Cut after byte 3, as above, so the dispatcher must join pieces that arrive 50 ms apart.
  dispatch(d, session(true, {"tls"}), kIP443, {Bytes(hello.begin(), hello.begin() + 3), Bytes(hello.begin() + 3, hello.end())});
  EXPECT_EQ(seen_->protocol, "tls");
  EXPECT_EQ(seen_->target.address, common::net::DomainAddress("example.com"));
}

TEST_F(Dispatching, HttpHostAndAttributes) {
  auto d = make();
  Bytes req = vexlo::testing::ToBytes("GET / HTTP/1.1\r\nHost: Example.COM:8080\r\nAccept: */*\r\n\r\n");
  // Dialled by IP on port 8080: the Host header gives the name, lower-cased, and the port stays
  // 8080.
  dispatch(d, session(true, {"http"}), common::net::TCPDestination(common::net::IPv4Address(192, 0, 2, 1), 8080), {req});
  // The sniffer reports http1 while the request lists http, and the override still applies.
  EXPECT_EQ(seen_->protocol, "http1");
  EXPECT_EQ(seen_->target, common::net::TCPDestination(common::net::DomainAddress("example.com"), 8080));
  // Pseudo-headers keep their colon names; ordinary header names come out lower-case.
  EXPECT_EQ(seen_->attributes[":method"], "GET");
  EXPECT_EQ(seen_->attributes[":path"], "/");
  EXPECT_EQ(seen_->attributes["accept"], "*/*");
}

TEST_F(Dispatching, SilentClientIsRoutedByItsAddress) {
  // A server-first protocol: the client waits for the server's first bytes.
  auto d = make(nullptr, nullptr, false);
  auto ctx = session(true, {"tls", "http"});
  // No bytes arrive, so the connection keeps its dialled address and gets no protocol.
  auto link = d->Dispatch(ctx, kIP443);
  ASSERT_TRUE(link.ok());
  auto seen = seen_;
  for (int i = 0; i < 3000 && !seen->done; ++i) step();
  ASSERT_TRUE(seen->done);
  EXPECT_EQ(seen->target, kIP443);
  EXPECT_EQ(seen->protocol, "");
}

TEST_F(Dispatching, QuicInitialsFromDatagrams) {
  auto rfc = ReadHexLines("tests/common/protocol/quic/testdata/rfc9001_client_initial.hex");
  auto d = make();
  auto udp443 = common::net::UDPDestination(common::net::IPv4Address(192, 0, 2, 1), 443);
  // One datagram holds the whole Initial; with route-only the target stays the IP and the name
  // goes to the route target.
  dispatch(d, session(true, {"quic"}, true), udp443, {rfc.at(0)});
  EXPECT_EQ(seen_->protocol, "quic");
  EXPECT_EQ(seen_->route_target.address, common::net::DomainAddress("example.com"));

  // Chromium's ClientHello spans two datagrams: the first asks for more (not an attempt).
  auto chromium = ReadHexLines("tests/common/protocol/quic/testdata/chromium_initial.hex");
  seen_ = std::make_shared<Seen>();
  d = make();
  d->set_sniffing_budget(kPatientBudget);
  // Two datagrams with the patient budget, since the second arrives 50 ms after the first.
  dispatch(d, session(true, {"quic"}, true), udp443, {chromium.at(0), chromium.at(1)});
  EXPECT_EQ(seen_->protocol, "quic");
  EXPECT_EQ(seen_->route_target.address, common::net::DomainAddress("test.example"));
}

TEST(ShouldOverride, ProtocolsAndExclusions) {
  // Builds a sniffing request from the protocols to override and the excluded domain patterns.
  auto req = [](std::vector<std::string> protos, std::vector<std::string> excluded) {
    common::session::SniffingRequest r;
    r.OverrideDestinationForProtocol = std::move(protos);
    r.ExcludeForDomain = std::move(excluded);
    return r;
  };
  // Per the table: http covers a sniffed http1, an empty domain never overrides, plain exclusions
  // ignore case, a regexp is tried on the lower-cased name with the pattern kept as written, and a
  // pattern that does not compile excludes nothing.
  struct Case {
    const char* name;
    common::protocol::SniffResult result;
    common::session::SniffingRequest request;
    bool want;
  } cases[] = {
      {"http matches http1", {"http1", "a.example"}, req({"http"}, {}), true},
      {"tls", {"tls", "a.example"}, req({"http", "tls"}, {}), true},
      {"not requested", {"quic", "a.example"}, req({"http", "tls"}, {}), false},
      {"empty domain", {"bittorrent", ""}, req({"bittorrent"}, {}), false},
      {"excluded plain, sent in upper case", {"tls", "EXAMPLE.com"}, req({"tls"}, {"example.com"}), false},
      {"regexp on the lower-cased name", {"tls", "WWW.Example.com"}, req({"tls"}, {"regexp:^www\\.example"}), false},
      // \D (a non-digit) must not become \d: a pattern is never lower-cased.
      {"regexp escapes kept", {"tls", "a1.example"}, req({"tls"}, {"regexp:^a\\D"}), true},
      {"regexp escapes match", {"tls", "ab.example"}, req({"tls"}, {"regexp:^a\\D"}), false},
      {"bad regexp is skipped", {"tls", "a.example"}, req({"tls"}, {"regexp:(("}), true},
  };
  // Each case names itself in the failure message.
  for (const auto& c : cases) EXPECT_EQ(ShouldOverride(c.result, c.request), c.want) << c.name;
}

TEST_F(Dispatching, DetoursInTheAccessLog) {
  // Collects access-log lines from every dispatch until the handler is uninstalled.
  auto sink = std::make_shared<AccessLog>();
  auto token = common::log::InstallHandler(sink);
  auto send = [&](std::shared_ptr<DefaultDispatcher> d, SessionContext ctx) {
    // The same seen_ serves all three sends, so done is cleared to make dispatch wait for the next
    // connection.
    seen_->done = false;
    auto access = std::make_shared<common::log::AccessMessage>();
    access->from = "tcp:192.0.2.9:50000";
    access->to = kIP443.String();
    // The dispatcher logs the access message it finds on the context, with the route it took.
    ctx->set(access);
    dispatch(d, ctx, kIP443, {vexlo::testing::ToBytes("x")});
  };
  // Three ways to reach "direct": the default router, a router naming it, and a forced outbound
  // tag; each leaves its own arrow in the log.
  send(make(), session(false));
  auto d = make(std::make_shared<FixedRouter>("direct"));
  send(d, session(false));
  auto forced = session(false);
  forced->content->SetAttribute(common::session::kForcedOutboundTagKey, "direct");
  send(make(), forced);
  // Uninstalled before the asserts, so a failing assert cannot leave the sink installed for later
  // tests.
  common::log::UninstallHandler(token);
  ASSERT_EQ(sink->lines.size(), 3u);
  // ">>" for the default route, "->" for a router's choice and "==>" for a forced tag, in the
  // order they were sent.
  EXPECT_NE(sink->lines[0].find("[socks >> direct]"), std::string::npos) << sink->lines[0];
  EXPECT_NE(sink->lines[1].find("[socks -> direct]"), std::string::npos) << sink->lines[1];
  EXPECT_NE(sink->lines[2].find("[socks ==> direct]"), std::string::npos) << sink->lines[2];
}

TEST_F(Dispatching, UnknownTagClosesTheLink) {
  // Routed to a tag that no handler has.
  auto d = make(std::make_shared<FixedRouter>("nowhere"));
  auto link = d->Dispatch(session(false), kIP443);
  ASSERT_TRUE(link.ok());
  buf::ReadResult r;
  bool got = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // With no outbound to reach, the client side of the link is closed and reads end of
        // stream.
        r = co_await link->reader->ReadMultiBuffer();
        got = true;
      },
      asio::detached);
  for (int i = 0; i < 3000 && !got; ++i) step();
  ASSERT_TRUE(got);
  EXPECT_TRUE(buf::IsEof(r.err)) << r.err.String();
  // The "direct" recorder never ran.
  EXPECT_FALSE(seen_->done);
}

// A flow started outside the io threads (the TUN forwarder's thread) is carried on an io thread
// the dispatcher chose, not on the caller's.
TEST_F(Dispatching, FlowFromOutsideTheIoThreadsRunsOnAnIoThread) {
  auto d = make(nullptr, nullptr, false);
  auto ctx = session(false);
  // io_ is never run in this test, so the recorder can only finish on a thread the dispatcher
  // picked.
  ctx->from_outside_io = true;
  auto link = d->Dispatch(ctx, kIP443);
  ASSERT_TRUE(link.ok());
  // Polls the atomic from this thread; finished is stored after target and on_io_thread.
  ASSERT_TRUE(vexlo::testing::WaitUntil([&] { return seen_->finished.load(); }));
  EXPECT_TRUE(seen_->on_io_thread.load());
  EXPECT_EQ(seen_->target, kIP443);
}

TEST_F(Dispatching, UserStatistics) {
  // StatsPolicy turns stats on, so the dispatcher registers a per-user counter and online map
  // named from the email.
  auto d = make(nullptr, std::make_shared<StatsPolicy>());
  auto ctx = session(false);
  ctx->inbound->User = std::make_shared<common::protocol::MemoryUser>();
  ctx->inbound->User->Email = "u@example";
  dispatch(d, ctx, kIP443, {vexlo::testing::ToBytes("hello")});
  ASSERT_TRUE(stats_->counters.count("user>>>u@example>>>traffic>>>uplink"));
  // Uplink counts the 5 bytes of "hello" the client wrote.
  EXPECT_EQ(stats_->counters["user>>>u@example>>>traffic>>>uplink"]->Value(), 5);
  ASSERT_TRUE(stats_->maps.count("user>>>u@example>>>online"));
  EXPECT_EQ(stats_->maps["user>>>u@example>>>online"]->Count(), 1);
  // Cancelling the context ends the connection; one step lets its cleanup remove the IP from the
  // online map.
  ctx->cancel();
  step();
  EXPECT_EQ(stats_->maps["user>>>u@example>>>online"]->Count(), 0);
}

}  // namespace
}  // namespace vexlo::app::dispatcher
