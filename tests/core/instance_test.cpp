/*
 * Tests how an Instance is built from a Config and how features wait for one another. Probe
 * features write their start and close calls to a shared journal. ProbeConfig is registered as a
 * config type, so Config apps can create probes that fail on creation, start or close, or that
 * require other features. The tests cover the defaults present without apps, RequireFeatures and
 * OptionalFeatures callbacks that wait until every requested type is added, and how New,
 * AddFeature, Start and Close report errors. They also check that contexts refer to the instance
 * without keeping it alive.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher/default_dispatcher.h"
#include "app/proxyman/config.h"
#include "common/errors/sentinels.h"
#include "common/registry.h"
#include "core/instance.h"
#include "cmd/register_all.h"
#include "features/dns/client.h"
#include "features/policy/policy.h"
#include "features/routing/router.h"
#include "features/stats/manager.h"

using namespace vexlo;
using namespace vexlo::core;
using features::FeatureType;
using features::TypeOf;

namespace {

// What the probe features did, in order.
std::vector<std::string>& journal() {
  // A function-local static shared by every probe and callback; SetUp clears it before each test.
  static std::vector<std::string> j;
  return j;
}

// Alpha, Beta and Gamma each return their own TypeOf, so the instance files features under these
// three types; Alpha adds Name so a test can tell which Alpha it was handed.
struct Alpha : features::Feature {
  FeatureType Type() const final { return TypeOf<Alpha>(); }
  virtual std::string Name() const = 0;
};
struct Beta : features::Feature {
  FeatureType Type() const final { return TypeOf<Beta>(); }
};
struct Gamma : features::Feature {
  FeatureType Type() const final { return TypeOf<Gamma>(); }
};

// Start and Close append "start <name>" or "close <name>" to the journal and return the error
// given at construction; an empty Error means success.
template <class Contract>
class Probe : public Contract {
 public:
  explicit Probe(std::string name, Error start_err = {}, Error close_err = {})
      : name_(std::move(name)), start_err_(std::move(start_err)), close_err_(std::move(close_err)) {}
  Status Start() override {
    journal().push_back("start " + name_);
    return start_err_;
  }
  Status Close() override {
    journal().push_back("close " + name_);
    return close_err_;
  }
  std::string Name() const { return name_; }

 private:
  std::string name_;
  Error start_err_, close_err_;
};

// The concrete Alpha probe; tests cast GetFeature's result to it to read the probe's name.
class AlphaProbe final : public Probe<Alpha> {
 public:
  using Probe<Alpha>::Probe;
  std::string Name() const override { return Probe<Alpha>::Name(); }
};

// A test record: makes a probe of one contract, optionally failing, optionally requiring
// other contracts.
struct ProbeConfig {
  // Identifies this record in a TypedMessage; AppErrorsEndNew shows that a message with an
  // unregistered name makes New fail.
  static constexpr std::string_view kTypeName = "fenk.test.core.ProbeConfig";
  std::string name;
  std::string contract;  // "alpha", "beta", "gamma" or "plain" (not a feature)
  std::string start_error, close_error;
  bool require_alpha_beta = false;
  bool create_error = false;
};

struct NotAFeature : common::Object {};

// create_error fails before anything is built. With require_alpha_beta, a callback is registered
// on the factory's context that logs "<name> got <alpha name>" once both Alpha and Beta exist, and
// a registration error replaces the object. An unknown contract leaves obj null.
Result<std::shared_ptr<common::Object>> MakeProbe(const common::ValueContext& ctx, ProbeConfig& c) {
  if (c.create_error) return Error::New("test", "cannot create " + c.name);
  Error se = c.start_error.empty() ? Error() : Error::New(c.start_error);
  Error ce = c.close_error.empty() ? Error() : Error::New(c.close_error);
  std::shared_ptr<common::Object> obj;
  if (c.contract == "alpha") obj = std::make_shared<AlphaProbe>(c.name, se, ce);
  if (c.contract == "beta") obj = std::make_shared<Probe<Beta>>(c.name, se, ce);
  if (c.contract == "gamma") obj = std::make_shared<Probe<Gamma>>(c.name, se, ce);
  if (c.contract == "plain") obj = std::make_shared<NotAFeature>();
  if (c.require_alpha_beta) {
    // The name is copied so the lambda does not refer to c, because the callback may run after
    // this call returns.
    std::string name = c.name;
    auto err = RequireFeatures(ctx, [name](std::shared_ptr<Alpha> a, std::shared_ptr<Beta>) {
      journal().push_back(name + " got " + a->Name());
    });
    if (err) return err;
  }
  return obj;
}

class InstanceTest : public ::testing::Test {
 protected:
  // RegisterAll sets up the real config types; call_once keeps ProbeConfig from being registered a
  // second time if the suite is set up again.
  static void SetUpTestSuite() {
    cmd::RegisterAll();
    static std::once_flag once;
    std::call_once(once, [] { ASSERT_FALSE(common::RegisterConfig<ProbeConfig>(MakeProbe)); });
  }
  void SetUp() override { journal().clear(); }

  // Builds the TypedMessage for a probe of the given contract; empty error texts mean that step
  // succeeds.
  static common::serial::TypedMessage P(std::string name, std::string contract, std::string start_error = "",
                                        std::string close_error = "") {
    ProbeConfig c;
    c.name = std::move(name);
    c.contract = std::move(contract);
    c.start_error = std::move(start_error);
    c.close_error = std::move(close_error);
    return common::serial::ToTypedMessage(c);
  }
};

// Router::PickRoute is a coroutine, so this wrapper stores its result through out for the test to
// read after io.run returns.
asio::awaitable<void> PickRoute(std::shared_ptr<features::routing::Router> router,
                                 std::optional<Result<std::shared_ptr<features::routing::Route>>>* out) {
  out->emplace(co_await router->PickRoute(nullptr));
}

TEST_F(InstanceTest, DefaultFeaturesArePresentWithoutApps) {
  auto inst = New(Config{});
  ASSERT_TRUE(inst) << inst.error().String();
  auto& i = **inst;
  // With no apps, New still provides a DNS client, policy manager, router and stats manager.
  EXPECT_NE(i.GetFeature<features::dns::Client>(), nullptr);
  auto policy = i.GetFeature<features::policy::Manager>();
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->ForLevel(1).Timeouts.ConnectionIdle, std::chrono::seconds(600));
  EXPECT_EQ(policy->ForLevel(0).Timeouts.ConnectionIdle, std::chrono::seconds(300));
  auto router = i.GetFeature<features::routing::Router>();
  ASSERT_NE(router, nullptr);
  asio::io_context io;
  std::optional<Result<std::shared_ptr<features::routing::Route>>> picked;
  asio::co_spawn(io, PickRoute(router, &picked), asio::detached);
  io.run();
  ASSERT_TRUE(picked);
  auto& route = *picked;
  // With no rules and a null context, the router gives a NotEnoughInformation error instead of a
  // route.
  ASSERT_FALSE(route);
  EXPECT_TRUE(route.error().Is(common::errors::NotEnoughInformation()));
  EXPECT_TRUE(router->ListRule().empty());
  auto stats = i.GetFeature<features::stats::Manager>();
  ASSERT_NE(stats, nullptr);
  // The default stats manager keeps no counters: registering fails, lookup gives null, and
  // unregistering reports no error.
  auto counter = stats->RegisterCounter("c");
  ASSERT_FALSE(counter);
  EXPECT_EQ(counter.error().Message(), "not implemented");
  EXPECT_EQ(stats->GetCounter("c"), nullptr);
  EXPECT_FALSE(stats->UnregisterCounter("c"));
  EXPECT_FALSE(i.IsRunning());
  // Start and Close return an empty Status on success, so EXPECT_FALSE means they succeeded;
  // IsRunning follows them.
  EXPECT_FALSE(i.Start());
  EXPECT_TRUE(i.IsRunning());
  EXPECT_FALSE(i.Close());
  EXPECT_FALSE(i.IsRunning());
}

TEST_F(InstanceTest, WithoutManagersTheFirstInboundFails) {
  Config c;
  // An inbound config while no app provides an inbound manager, so New has nowhere to put it.
  c.inbound.push_back(InboundHandlerConfig{"in", std::nullopt, std::nullopt});
  auto inst = New(c);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().String(), "core: no inbound handler manager");
}

TEST_F(InstanceTest, OutOfOrderFeaturesResolveWhenTheLastArrives) {
  auto inst = Instance::NewEmpty();
  std::vector<std::string> seen;
  // The callback needs both Alpha and Beta; registering it succeeds at once and it waits until
  // both are added, in whatever order.
  ASSERT_FALSE(RequireFeatures(inst->Context(), [&](std::shared_ptr<Alpha> a, std::shared_ptr<Beta> b) -> Status {
    seen.push_back(a->Name());
    EXPECT_NE(b, nullptr);
    return {};
  }));
  EXPECT_TRUE(seen.empty());
  ASSERT_FALSE(inst->AddFeature(std::make_shared<Probe<Beta>>("b")));
  EXPECT_TRUE(seen.empty());
  ASSERT_FALSE(inst->AddFeature(std::make_shared<AlphaProbe>("a1")));
  // It ran exactly once, when the last missing type, Alpha, arrived.
  ASSERT_EQ(seen, std::vector<std::string>{"a1"});
  // Everything present: the callback runs at once; the first feature of a type is chosen.
  ASSERT_FALSE(inst->AddFeature(std::make_shared<AlphaProbe>("a2")));
  ASSERT_FALSE(RequireFeatures(inst->Context(), [&](std::shared_ptr<Alpha> a) { seen.push_back(a->Name()); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a1"}));
  // GetFeature by type also returns the first Alpha added, a1, not a2.
  EXPECT_EQ(std::dynamic_pointer_cast<AlphaProbe>(inst->GetFeature(TypeOf<Alpha>()))->Name(), "a1");
}

TEST_F(InstanceTest, DispatcherCreatedBeforeRouterAndPolicyStillGetsThem) {
  // The document's app order: dispatcher, managers; router and policy arrive as defaults.
  Config c;
  c.app.push_back(common::serial::ToTypedMessage(app::dispatcher::Config{}));
  c.app.push_back(common::serial::ToTypedMessage(app::proxyman::InboundConfig{}));
  c.app.push_back(common::serial::ToTypedMessage(app::proxyman::OutboundConfig{}));
  auto inst = New(c);
  ASSERT_TRUE(inst) << inst.error().String();
  auto d = std::dynamic_pointer_cast<app::dispatcher::DefaultDispatcher>(
      (*inst)->GetFeature(TypeOf<features::routing::Dispatcher>()));
  ASSERT_NE(d, nullptr);
  // The dispatcher was created before the router and policy defaults existed, yet after New it
  // holds the instance's outbound manager, router and policy, so they reached it once they were
  // added.
  EXPECT_EQ(d->OutboundManager(), (*inst)->GetFeature<features::outbound::Manager>());
  EXPECT_EQ(d->router(), (*inst)->GetFeature<features::routing::Router>());
  EXPECT_EQ(d->policy(), (*inst)->GetFeature<features::policy::Manager>());
}

TEST_F(InstanceTest, UnresolvedRequiredDependencyFailsNew) {
  ProbeConfig needy;
  needy.name = "needy";
  needy.contract = "gamma";
  needy.require_alpha_beta = true;
  Config c;
  // needy requires Alpha and Beta, but only Beta is supplied, so its callback is still pending
  // when New finishes and New fails.
  c.app = {common::serial::ToTypedMessage(needy), P("b", "beta")};
  auto inst = New(c);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().String(), "core: not all dependencies are resolved.");

  // Optional requests may stay pending.
  auto empty = Instance::NewEmpty();
  bool ran = false;
  // A pending OptionalFeatures callback does not count as an unresolved dependency; it runs when
  // Gamma is added.
  ASSERT_FALSE(OptionalFeatures(empty->Context(), [&](std::shared_ptr<Gamma>) { ran = true; }));
  EXPECT_FALSE(ran);
  ASSERT_FALSE(empty->AddFeature(std::make_shared<Probe<Gamma>>("g")));
  EXPECT_TRUE(ran);
}

TEST_F(InstanceTest, AppErrorsEndNew) {
  ProbeConfig bad;
  bad.name = "bad";
  bad.create_error = true;
  Config c;
  // The alpha probe is created first and then bad fails; New returns the factory's error text as
  // is.
  c.app = {P("a", "alpha"), common::serial::ToTypedMessage(bad)};
  auto inst = New(c);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().String(), "test: cannot create bad");

  Config unknown;
  // A message whose type name was never registered, with no payload.
  unknown.app = {common::serial::TypedMessage{"fenk.test.core.Nothing", nullptr}};
  EXPECT_FALSE(New(unknown));

  // An app that is not a feature is dropped without error.
  Config plain;
  plain.app = {P("p", "plain")};
  // New succeeds and the NotAFeature object is not kept as a feature.
  EXPECT_TRUE(New(plain));
}

TEST_F(InstanceTest, EveryFailingCallbackIsReported) {
  auto inst = Instance::NewEmpty();
  // Three callbacks wait for Alpha and all run when it is added. AddFeature joins the failures in
  // registration order into one multierr, each message followed by " | ", and the success in
  // between adds nothing.
  ASSERT_FALSE(RequireFeatures(inst->Context(), [](std::shared_ptr<Alpha>) -> Status { return Error::New("first"); }));
  ASSERT_FALSE(RequireFeatures(inst->Context(), [](std::shared_ptr<Alpha>) -> Status { return {}; }));
  ASSERT_FALSE(RequireFeatures(inst->Context(), [](std::shared_ptr<Alpha>) -> Status { return Error::New("third"); }));
  Error err = inst->AddFeature(std::make_shared<AlphaProbe>("a"));
  EXPECT_EQ(err.String(), "multierr: first | third | ");

  auto one = Instance::NewEmpty();
  ASSERT_FALSE(RequireFeatures(one->Context(), [](std::shared_ptr<Beta>) -> Status { return Error::New("only"); }));
  // With a single failure the error comes back unwrapped.
  EXPECT_EQ(one->AddFeature(std::make_shared<Probe<Beta>>("b")).String(), "only");
}

TEST_F(InstanceTest, StartStopsAtFirstFailureAndCloseClosesEverything) {
  Config c;
  // Probe two fails both to start and to close, and three fails only to close.
  c.app = {P("one", "alpha"), P("two", "beta", "two will not start", "two will not close"), P("three", "gamma", "",
                                                                                               "three will not close")};
  auto inst = New(c);
  ASSERT_TRUE(inst) << inst.error().String();
  // Cleared after New so that only Start's calls show.
  journal().clear();
  Error err = (*inst)->Start();
  EXPECT_EQ(err.String(), "two will not start");
  // IsRunning stays true after a failed Start, so Close is still needed to stop the instance.
  EXPECT_TRUE((*inst)->IsRunning());
  // Start stops at two and returns its error; three is never started.
  EXPECT_EQ(journal(), (std::vector<std::string>{"start one", "start two"}));

  journal().clear();
  err = (*inst)->Close();
  // Close keeps going past failures and joins both close errors under one message, concatenated
  // with no separator.
  EXPECT_EQ(err.String(), "core: failed to close all features > two will not closethree will not close");
  // Same order as Start, the never-started one included, then the defaults.
  EXPECT_EQ(journal(), (std::vector<std::string>{"close one", "close two", "close three"}));
  EXPECT_FALSE((*inst)->IsRunning());
}

TEST_F(InstanceTest, FeatureAddedWhileRunningIsStartedButNotKept) {
  auto inst = Instance::NewEmpty();
  ASSERT_FALSE(inst->Start());
  // AddFeature on a running instance starts the feature at once but does not return its start
  // error and does not store it. So GetFeature finds no Beta, and Close does not close it.
  ASSERT_FALSE(inst->AddFeature(std::make_shared<Probe<Beta>>("late", Error::New("late fails"))));
  EXPECT_EQ(journal(), std::vector<std::string>{"start late"});
  EXPECT_EQ(inst->GetFeature(TypeOf<Beta>()), nullptr);
  journal().clear();
  EXPECT_FALSE(inst->Close());
  // The empty instance holds no probes, so Close writes nothing to the journal.
  EXPECT_TRUE(journal().empty());
}

TEST_F(InstanceTest, ContextsCarryTheInstanceWithoutOwningIt) {
  std::weak_ptr<Instance> weak;
  common::ValueContext kept;
  {
    auto inst = Instance::NewEmpty();
    weak = inst;
    kept = inst->Context();
    // FromContext recovers the instance from its context.
    EXPECT_EQ(FromContext(kept), inst);
    // The detached context still leads to the instance but lacks the kConeKey value that the
    // original carries.
    common::ValueContext detached = ToBackgroundDetachedContext(kept);
    EXPECT_EQ(FromContext(detached), inst);
    EXPECT_NE(kept.Value(kConeKey), nullptr);
    EXPECT_EQ(detached.Value(kConeKey), nullptr);
  }
  // Once the last shared_ptr is gone the instance is destroyed although kept still exists, so a
  // context holds the instance without owning it.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
