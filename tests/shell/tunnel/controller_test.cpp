// The tunnel controller with a real engine and a network setup and forwarder that only
// record what they are asked: its failure paths, the order of teardown, a connect while on,
// and concurrent connects. The engine listens on 127.0.0.1:10808, so these run inside a
// network namespace of their own.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "shell/tunnel.h"
#include "support/engine.h"
#include "support/netns.h"
#include "support/subprocess.h"

namespace vexlo::shell {
namespace {

// One Record is shared through shared_ptr by FakeNet and FakeForwarder, so `calls` interleaves
// both in the order the tunnel made them. `route` and `adapter` switch the fakes' answers.
// `running` and `max_running` count forwarder starts minus stops.
struct Record {
  std::mutex mu;
  std::vector<std::string> calls;
  bool adapter = true;
  bool route = true;
  int running = 0, max_running = 0;
  void add(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    // Reads and clears under one lock, so each assertion sees only the calls made since the
    // previous take.
    return std::exchange(calls, {});
  }
};

class FakeNet : public platform::NetworkSetup {
 public:
  explicit FakeNet(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  Result<DefaultRoute> CurrentDefaultRoute() override {
    r_->add("default_route");
    // With `route` off, the lookup is still recorded before the error is returned, which is why
    // every failure case begins with "default_route".
    if (!r_->route) return platform::NoDefaultRoute();
    return DefaultRoute{"192.0.2.1", "eth0", 0};
  }
  // Not recorded, so polling for the adapter adds nothing to `calls` however many times it runs.
  bool AdapterPresent() override { return r_->adapter; }
  void AddBypass(const std::string& a, const DefaultRoute& gw) override { r_->add("bypass " + a + " via " + gw.gateway); }
  void RemoveBypass(const std::string& a) override { r_->add("unbypass " + a); }
  void ConfigureAdapter(const DefaultRoute&) override { r_->add("configure"); }
  void restore() override { r_->add("restore"); }
  void FlushDns() override { r_->add("flush"); }

 private:
  std::shared_ptr<Record> r_;
};

class FakeForwarder : public platform::Forwarder {
 public:
  explicit FakeForwarder(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void insert(const platform::ForwarderSettings& s) override {
    // The line lists device, proxy, MTU and log level separated by spaces; kInsert is the exact
    // line a connect is expected to produce.
    r_->add("insert " + s.device + " " + s.proxy + " " + std::to_string(s.mtu) + " " + s.log_level);
  }
  Error start() override {
    r_->add("start");
    std::lock_guard l(r_->mu);
    // `max_running` keeps the highest count of forwarders started and not yet stopped. A value
    // above 1 means two starts overlapped.
    r_->max_running = std::max(r_->max_running, ++r_->running);
    return {};
  }
  void stop() override {
    r_->add("stop");
    std::lock_guard l(r_->mu);
    --r_->running;
  }

 private:
  std::shared_ptr<Record> r_;
};

const char* kDoc = R"({"outbounds":[{"protocol":"freedom"}]})";
const std::string kInsert = "insert tun://VexloVPN socks5://127.0.0.1:10808 8500 warning";

class TunnelFakesInside : public testing::Test {
 protected:
  void SetUp() override {
    // Outside the namespace these tests skip; TunnelFakes.InANamespaceOfTheirOwn reruns them
    // inside one.
    if (!test::NetNs::inside()) GTEST_SKIP() << "runs inside the namespace of TunnelFakes";
    test::RegisterEngine();
    TunnelOptions o;
    // A 900 ms wait polled every 100 ms, so the "adapter never appears" case gives up within about
    // a second.
    o.adapter_wait = std::chrono::milliseconds(900);
    o.adapter_poll = std::chrono::milliseconds(100);
    tunnel = std::make_unique<Tunnel>(std::make_shared<FakeNet>(rec), std::make_unique<FakeForwarder>(rec), o);
  }
  bool EngineListening() { return test::TcpPortOpen("127.0.0.1", 10808); }

  std::shared_ptr<Record> rec = std::make_shared<Record>();
  std::unique_ptr<Tunnel> tunnel;
};

TEST_F(TunnelFakesInside, FailuresTearDownAndReportTheirText) {
  struct Case {
    const char* what;
    bool route, adapter;
    const char* doc;
    std::string error;
    std::vector<std::string> calls;
  } cases[] = {
      {"no default route", false, true, kDoc, "маршрут по умолчанию не найден",
       {"default_route", "restore", "flush"}},
      {"document with a comment", true, true, "{} // c", "конфиг сервера не читается: invalid character '/' after top-level value",
       {"default_route", "restore", "flush"}},
      {"engine document rejected", true, true, R"({"outbounds":[{"protocol":"nonesuch"}]})", "fenk: ",
       {"default_route", "restore", "flush"}},
      {"adapter never appears", true, false, kDoc, "адаптер не появился",
       {"default_route", kInsert, "start", "restore", "stop", "flush"}},
  };
  // Every case runs on the same tunnel, so each one also starts from the error state the previous
  // case left.
  for (const auto& c : cases) {
    rec->route = c.route;
    rec->adapter = c.adapter;
    Error err = tunnel->connect(c.doc, "203.0.113.7", "Тест");
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(err.String().starts_with(c.error)) << c.what << ": " << err.String();
    auto st = tunnel->status();
    EXPECT_EQ(st.state, "error") << c.what;
    // The status carries the same error text that connect returned; `since` stays empty because
    // the tunnel never came on.
    EXPECT_EQ(st.error, err.String());
    EXPECT_EQ(st.server, "Тест");
    EXPECT_FALSE(st.since);
    EXPECT_EQ(rec->take(), c.calls) << c.what;
    EXPECT_FALSE(EngineListening()) << c.what << ": the engine was not closed";
  }
}

TEST_F(TunnelFakesInside, ConnectWhileOnDisconnectsFirstAndDisconnectUndoesInOrder) {
  ASSERT_FALSE(tunnel->connect(kDoc, "203.0.113.7", "A"));
  EXPECT_EQ(tunnel->status().state, "on");
  EXPECT_TRUE(tunnel->status().since);
  EXPECT_TRUE(EngineListening());
  EXPECT_EQ(rec->take(), (std::vector<std::string>{"default_route", kInsert, "start", "bypass 203.0.113.7 via 192.0.2.1",
                                                   "configure", "flush"}));
  // A name that does not resolve gets no bypass route; the connect still completes.
  ASSERT_FALSE(tunnel->connect(kDoc, "no-such-host.invalid", "B"));
  EXPECT_EQ(tunnel->status().state, "on");
  EXPECT_EQ(tunnel->status().server, "B");
  // The connect while on first tears down A (unbypass, restore, stop, flush) and then runs B's
  // connect. B's name does not resolve, so "bypass" is missing between "start" and "configure".
  EXPECT_EQ(rec->take(), (std::vector<std::string>{"unbypass 203.0.113.7", "restore", "stop", "flush", "default_route",
                                                   kInsert, "start", "configure", "flush"}));
  tunnel->disconnect();
  EXPECT_EQ(tunnel->status().state, "off");
  // The server name from the last connect stays in the status after disconnect.
  EXPECT_EQ(tunnel->status().server, "B");
  EXPECT_FALSE(EngineListening());
  EXPECT_EQ(rec->take(), (std::vector<std::string>{"restore", "stop", "flush"}));
  tunnel->disconnect();  // while off: the DNS cache is still flushed
  // With no forwarder running there is no "stop"; only restore and flush are recorded.
  EXPECT_EQ(rec->take(), (std::vector<std::string>{"restore", "flush"}));
}

TEST_F(TunnelFakesInside, ConcurrentConnectsLeaveExactlyOneEngine) {
  std::vector<std::thread> threads;
  std::vector<Error> errors(4);
  for (size_t i = 0; i < errors.size(); ++i)
    threads.emplace_back([&, i] { errors[i] = tunnel->connect(kDoc, "203.0.113.7", "C" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_FALSE(e) << e.String();
  EXPECT_EQ(tunnel->status().state, "on");
  // A peak of 1 shows that the four connects' forwarder starts never overlapped, even though each
  // connect ended on.
  EXPECT_EQ(rec->max_running, 1);
  EXPECT_EQ(rec->running, 1);
  tunnel->disconnect();
  EXPECT_EQ(rec->running, 0);
  EXPECT_FALSE(EngineListening());
}

TEST(TunnelFakes, InANamespaceOfTheirOwn) {
  ASSERT_TRUE(test::NetNs::available()) << "needs root and ip";
  test::NetNs ns("tfake");
  ASSERT_TRUE(ns.ok());
  auto r = ns.RunSelf("TunnelFakesInside.*");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Skipped tests are not counted as passed, so the count of 3 also catches a run in which the
  // inner tests skipped instead of running.
  EXPECT_NE(r.out.find("[  PASSED  ] 3 tests"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexlo::shell
