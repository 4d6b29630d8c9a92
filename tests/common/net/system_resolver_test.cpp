// The system resolver against a real dnsmasq. The lookups run inside a network namespace made
// by the test, whose resolv.conf names the dnsmasq there: the outer test sets it up and runs
// this same program inside it with VXT_INSIDE set, which enables the inner tests.
#include "common/net/system_resolver.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/netns.h"
#include "support/subprocess.h"

using namespace vexlo;
using namespace vexlo::common::net;

namespace {

bool inside() { return test::NetNs::inside(); }

// Drives one awaitable to completion on a private io_context and returns its value.
template <class T>
T RunCoro(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// Text forms for comparison with literal lists; IPv6 comes back in brackets.
std::vector<std::string> texts(const std::vector<Address>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.String());
  return out;
}

// Runs this program's tests matching `filter` inside `ns`.
void RunInside(const test::NetNs& ns, const std::string& filter) {
  // Both a zero exit code and gtest's PASSED summary are required, so a child that exits 0 without
  // finishing a gtest run still fails.
  auto r = ns.RunSelf(filter);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
}

}  // namespace

TEST(SystemResolver, AgainstDnsmasq) {
  // Outer tests skip inside the namespace and inner ones skip outside it, so each part runs in
  // exactly one of the two processes.
  if (inside()) GTEST_SKIP();
  ASSERT_TRUE(test::NetNs::available() && test::HaveProgram("dnsmasq")) << "needs root and dnsmasq (scripts/setup.sh)";
  test::NetNs ns("resolv");
  ASSERT_TRUE(ns.ok());
  // One try with a 1 s time-out keeps failing queries short.
  ns.SetResolver("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  // both.test gets A and AAAA records, six.test AAAA only, srv.test two SRV records with
  // priorities 10 and 20, txt.test two TXT records, and nothing.test no address, which the inner
  // test expects to surface as "no such host".
  test::Child dns(ns.exec({"dnsmasq", "-d", "-k", "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces",
                           "--no-resolv", "--no-hosts", "--address=/both.test/192.0.2.1",
                           "--address=/both.test/2001:db8::1", "--address=/six.test/2001:db8::6",
                           "--srv-host=_xmpp._tcp.srv.test,target.test,5222,10,5",
                           "--srv-host=_xmpp._tcp.srv.test,backup.test,5223,20,5",
                           "--txt-record=txt.test,example.com:8443", "--address=/nothing.test/", "--txt-record=txt.test,second"}));
  // The inner tests start only once dnsmasq's UDP port answers a probe inside the namespace.
  ASSERT_TRUE(test::WaitUntil([&] { return ns.sh("nc -z -u -w1 127.0.0.1 53").exit_code == 0; }));
  RunInside(ns, "SystemResolverInside.*");
}

TEST(SystemResolver, GivesUpAfterItsTimeout) {
  if (inside()) GTEST_SKIP();
  ASSERT_TRUE(test::NetNs::available()) << "needs root and ip";
  test::NetNs ns("resolv-silent");
  ASSERT_TRUE(ns.ok());
  // The C library would wait 5 s for this silent server; the inner lookup's 300 ms limit must
  // answer first, well under 4 s.
  ns.SetResolver("nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
  // A name server that takes queries and never answers: the C library waits its own 5 s,
  // our lookup gives up long before.
  test::Child silent(ns.exec({"python3", "-c",
                              "import socket,time\n"
                              "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                              "s.bind(('127.0.0.1',53))\n"
                              "time.sleep(600)\n"}));
  // Waits until the silent server's UDP socket is bound, so queries reach it instead of being
  // refused.
  ASSERT_TRUE(test::WaitUntil([&] { return ns.sh("ss -uln | grep -q 127.0.0.1:53").exit_code == 0; }));
  RunInside(ns, "SystemResolverSilentInside.*");
}

TEST(SystemResolverInside, AddressFamilies) {
  if (!inside()) GTEST_SKIP();
  // The two flags ask for IPv4 and IPv6; with both set, the IPv4 result comes first.
  auto both = RunCoro(SystemLookupIp("both.test", true, true));
  ASSERT_TRUE(both) << both.error().String();
  EXPECT_EQ(texts(*both), (std::vector<std::string>{"192.0.2.1", "[2001:db8::1]"}));
  auto v4 = RunCoro(SystemLookupIp("both.test", true, false));
  ASSERT_TRUE(v4);
  EXPECT_EQ(texts(*v4), (std::vector<std::string>{"192.0.2.1"}));
  // six.test has only an AAAA record, so asking for IPv4 alone fails.
  auto only6 = RunCoro(SystemLookupIp("six.test", true, false));
  EXPECT_FALSE(only6);
  auto missing = RunCoro(SystemLookupIp("nothing.test", true, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lookup nothing.test: no such host");
  auto literal = RunCoro(SystemLookupIp("::1", true, true));
  ASSERT_TRUE(literal);
  EXPECT_EQ(texts(*literal), (std::vector<std::string>{"[::1]"}));
}

TEST(SystemResolverInside, SrvAndTxtRecords) {
  if (!inside()) GTEST_SKIP();
  // Records come in priority order, 10 before 20, with targets fully qualified by a trailing dot.
  auto srv = RunCoro(SystemLookupSrv("xmpp", "tcp", "srv.test"));
  ASSERT_TRUE(srv) << srv.error().String();
  ASSERT_EQ(srv->size(), 2u);
  EXPECT_EQ((*srv)[0].target, "target.test.");
  EXPECT_EQ((*srv)[0].port, 5222);
  EXPECT_EQ((*srv)[0].priority, 10);
  EXPECT_EQ((*srv)[1].port, 5223);
  auto txt = RunCoro(SystemLookupTxt("txt.test"));
  ASSERT_TRUE(txt) << txt.error().String();
  // TXT records have no fixed order, so they are sorted before the comparison.
  std::sort(txt->begin(), txt->end());
  EXPECT_EQ(*txt, (std::vector<std::string>{"example.com:8443", "second"}));
  EXPECT_FALSE(RunCoro(SystemLookupTxt("none.test")));
}

TEST(SystemResolverSilentInside, TimesOut) {
  if (!inside()) GTEST_SKIP();
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  auto r = RunCoro([&]() -> asio::awaitable<Result<std::vector<Address>>> {
    auto res = co_await SystemLookupIp("slow.test", true, true, std::chrono::milliseconds(300));
    // took is measured inside the coroutine right after the lookup returns, so it covers the
    // lookup alone.
    took = std::chrono::steady_clock::now() - start;
    co_return res;
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lookup slow.test: i/o timeout");
  // The answer came from our timer, not from the C library's own 5 s time-out.
  EXPECT_LT(took, std::chrono::seconds(4));
}

namespace {

// A stand-in for the C library: records each call and blocks while the gate is shut.
struct FakeLibrary {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> calls;

  LookupPool::IPLookup fn() {
    return [this](const std::string& host, bool, bool want_ipv6) -> Result<std::vector<Address>> {
      std::unique_lock lock(mu);
      calls.push_back(host);
      cv.wait(lock, [&] { return open; });
      return std::vector<Address>{want_ipv6 ? LocalHostIPv6()
                                            : IPv4Address(192, 0, 2, 1)};
    };
  }
  // Lets every blocked call, and every later one, return at once.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Lookups started on an io thread of their own; their results collected by index.
struct Lookups {
  // Declaration order matters: io exists before the guard and the thread, and the guard keeps
  // io.run() from returning while no lookup is pending.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::mutex mu;
  // Written on the io thread and read on the test thread, hence mu.
  std::map<int, Result<std::vector<Address>>> results;

  ~Lookups() {
    // Dropping the guard lets io.run() return once the remaining work is done, so the join
    // completes.
    guard.reset();
    thread.join();
  }
  void Start(LookupPool& pool, int index, std::string host, bool v6, std::chrono::milliseconds timeout,
             asio::cancellation_signal* cancel = nullptr) {
    // Values are passed as coroutine parameters rather than captured: the coroutine frame copies
    // its parameters, but captures live in the lambda object, which is gone when Start returns.
    auto coro = [](Lookups* self, LookupPool* pool, int index, std::string host, bool v6,
                   std::chrono::milliseconds timeout) -> asio::awaitable<void> {
      auto r = co_await pool->LookupIP(std::move(host), !v6, v6, timeout);
      std::lock_guard lock(self->mu);
      self->results.emplace(index, std::move(r));
    };
    if (cancel) {
      // The bound slot lets the caller's signal cancel the awaited lookup.
      asio::co_spawn(io, coro(this, &pool, index, std::move(host), v6, timeout),
                     asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io, coro(this, &pool, index, std::move(host), v6, timeout), asio::detached);
    }
  }
  // Waits until every handler posted so far has run.
  void Settle() {
    // Handlers run in order on the single io thread, so the posted one runs after all earlier
    // ones; calling this from the io thread itself would block forever.
    std::promise<void> p;
    asio::post(io, [&] { p.set_value(); });
    p.get_future().wait();
  }
  std::optional<Result<std::vector<Address>>> Get(int index) {
    std::lock_guard lock(mu);
    auto it = results.find(index);
    if (it == results.end()) return std::nullopt;
    // A copy, so the caller holds no lock afterwards.
    return it->second;
  }
  bool Has(int index) { return Get(index).has_value(); }
};

// Long enough that these lookups never time out during a test.
constexpr std::chrono::milliseconds kLong{60000};

}  // namespace

TEST(LookupPool, IdenticalLookupsInFlightShareOneCall) {
  FakeLibrary lib;
  LookupPool pool(1, 8, lib.fn());
  Lookups l;
  // The first IPv4 lookup blocks inside the one running call and the other two join it, while the
  // IPv6 lookup waits as a separate one, so the library sees a single call at first.
  for (int i = 0; i < 3; ++i) l.Start(pool, i, "a.test", false, kLong);
  l.Start(pool, 3, "a.test", true, kLong);  // another family: a lookup of its own
  ASSERT_TRUE(test::WaitUntil([&] { return lib.Calls() == 1; }));
  // Every lookup must have reached the pool before the gate opens, or a late identical one could
  // start a call of its own.
  l.Settle();
  lib.Open();
  ASSERT_TRUE(test::WaitUntil([&] { return l.Has(0) && l.Has(1) && l.Has(2) && l.Has(3); }));
  EXPECT_EQ(lib.calls, (std::vector<std::string>{"a.test", "a.test"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(texts(*l.Get(i).value()), std::vector<std::string>{"192.0.2.1"}) << i;
  EXPECT_EQ(texts(*l.Get(3).value()), std::vector<std::string>{"[::1]"});
}

TEST(LookupPool, AFullQueueFailsAtOnce) {
  FakeLibrary lib;
  // With these limits x.test runs, y.test takes the one waiting place, and z.test is refused
  // without waiting.
  LookupPool pool(1, 1, lib.fn());
  Lookups l;
  l.Start(pool, 0, "x.test", false, kLong);
  l.Start(pool, 1, "y.test", false, kLong);
  l.Start(pool, 2, "z.test", false, kLong);
  ASSERT_TRUE(test::WaitUntil([&] { return l.Has(2); }));
  EXPECT_EQ(l.Get(2)->error().Message(), "lookup z.test: resolver busy, too many lookups waiting");
  EXPECT_FALSE(l.Has(0));
  lib.Open();
  ASSERT_TRUE(test::WaitUntil([&] { return l.Has(0) && l.Has(1); }));
  EXPECT_TRUE(l.Get(0)->ok());
  EXPECT_TRUE(l.Get(1)->ok());
}

TEST(LookupPool, QueuedWorkEveryCallerGaveUpOnIsNotRun) {
  FakeLibrary lib;
  LookupPool pool(1, 8, lib.fn());
  Lookups l;
  l.Start(pool, 0, "busy.test", false, kLong);
  ASSERT_TRUE(test::WaitUntil([&] { return lib.Calls() == 1; }));
  // Both late.test lookups queue behind busy.test and time out, so no caller wants their work any
  // more.
  l.Start(pool, 1, "late.test", false, std::chrono::milliseconds(20));
  l.Start(pool, 2, "late.test", false, std::chrono::milliseconds(30));
  ASSERT_TRUE(test::WaitUntil([&] { return l.Has(1) && l.Has(2); }));
  EXPECT_EQ(l.Get(1)->error().Message(), "lookup late.test: i/o timeout");
  // A caller whose coroutine is cancelled gives up as well.
  asio::cancellation_signal cancel;
  l.Start(pool, 4, "gone.test", false, kLong, &cancel);
  // The lookup must be waiting in the pool before the cancellation, which is emitted on the io
  // thread where the coroutine runs.
  l.Settle();
  asio::post(l.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(test::WaitUntil([&] { return l.Has(4); }));
  EXPECT_EQ(l.Get(4)->error().Message(), "lookup gone.test: operation was canceled");
  lib.Open();
  l.Start(pool, 3, "after.test", false, kLong);  // queued behind the abandoned one
  ASSERT_TRUE(test::WaitUntil([&] { return l.Has(0) && l.Has(3); }));
  // late.test and gone.test never reached the library: work that every caller abandoned is
  // dropped.
  EXPECT_EQ(lib.calls, (std::vector<std::string>{"busy.test", "after.test"}));
}
