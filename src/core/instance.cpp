/*
 * Builds, wires, starts and closes the engine instance. Features live in features_ under
 * resolution_mu_. Resolve runs a request's callback at once when every needed type is present, and
 * otherwise parks it in pending_ or pending_optional_; AddFeature re-examines both lists after
 * each addition. Callbacks run outside the lock on a copy of the list, so they can call AddFeature
 * or Resolve again. New adds the app features and defaults before it checks for leftover required
 * requests, and only then adds handlers.
 */
#include "core/instance.h"

#include <cstdio>
#include <cstdlib>

#include "common/errors/logging.h"
#include "common/errors/multi_error.h"
#include "common/platform/env_settings.h"
#include "common/registry.h"
#include "core/version.h"
#include "features/dns/localdns/client.h"
#include "features/inbound/manager.h"
#include "features/outbound/manager.h"
#include "features/policy/policy.h"
#include "features/routing/router.h"
#include "features/stats/manager.h"
#include "platform/process_limits.h"
#include "transport/internet/dialer.h"

namespace vexlo::core {

namespace {

constexpr std::string_view kPackage = "core";

// Matches by exact Type() equality, while PickFeature later matches by dynamic cast; an empty deps
// list is always satisfied.
bool AllPresent(const FeatureList& features, const std::vector<features::FeatureType>& deps) {
  for (const auto& d : deps) {
    bool found = false;
    for (const auto& f : features)
      if (f->Type() == d) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

// Moves every resolution whose needs are met from `pending` to `ready`, keeping the order of
// both.
void CollectReady(const FeatureList& features, std::vector<Resolution>& pending, std::vector<Resolution>& ready) {
  // Rebuilding into a new vector keeps the relative order of both lists in one pass.
  std::vector<Resolution> keep;
  for (auto& r : pending) {
    if (AllPresent(features, r.deps))
      ready.push_back(std::move(r));
    else
      keep.push_back(std::move(r));
  }
  pending = std::move(keep);
}

}  // namespace

namespace detail {
Error MissingContract(const char* name) {
  return Error::New(kPackage, std::string("no feature fulfils the contract ") + name);
}
}  // namespace detail

std::shared_ptr<Instance> Instance::NewEmpty() {
  std::shared_ptr<Instance> inst(new Instance());
  // An absent setting, or any value other than exactly "true", leaves cone mode on.
  bool cone = common::platform::EnvSetting("fenk.cone.disabled").value_or("") != "true";
  common::ValueContext root = common::ValueContext().With(kConeKey, std::make_shared<const bool>(cone));
  // ctx_ belongs to the instance, so a strong pointer here would form a cycle and the instance
  // would never be freed.
  inst->ctx_ = root.With(kInstanceKey, std::make_shared<const std::weak_ptr<Instance>>(inst));
  return inst;
}

Instance::~Instance() = default;

Result<std::shared_ptr<Instance>> Instance::New(const Config& config) {
  auto inst = NewEmpty();

  for (const auto& app : config.app) {
    auto record = common::serial::GetInstance(app);
    if (!record) return record.error();
    auto obj = CreateObject(*inst, *record);
    if (!obj) return obj.error();
    // Objects that are not features are dropped after creation, though creating them may already
    // have registered dependency requests.
    if (auto feature = std::dynamic_pointer_cast<features::Feature>(*obj)) {
      if (auto err = inst->AddFeature(std::move(feature))) return err;
    }
  }

  struct Default {
    features::FeatureType type;
    std::shared_ptr<features::Feature> (*make)();
  };
  const Default defaults[] = {
      {features::TypeOf<features::dns::Client>(), []() -> std::shared_ptr<features::Feature> {
         return std::make_shared<features::dns::localdns::Client>();
       }},
      {features::TypeOf<features::policy::Manager>(), []() -> std::shared_ptr<features::Feature> {
         return std::make_shared<features::policy::DefaultManager>();
       }},
      {features::TypeOf<features::routing::Router>(), []() -> std::shared_ptr<features::Feature> {
         return std::make_shared<features::routing::DefaultRouter>();
       }},
      {features::TypeOf<features::stats::Manager>(), []() -> std::shared_ptr<features::Feature> {
         return std::make_shared<features::stats::NoopManager>();
       }},
  };
  for (const auto& d : defaults) {
    // Any feature already added under this type, from config.app, suppresses the default.
    if (inst->GetFeature(d.type)) continue;
    if (auto err = inst->AddFeature(d.make())) return err;
  }

  {
    std::lock_guard lock(inst->resolution_mu_);
    // Checked after the defaults so that defaults can satisfy requests; optional requests may stay
    // pending.
    if (!inst->pending_.empty()) return Error::New(kPackage, "not all dependencies are resolved.");
  }
  // The dialer under every transport resolves domains and chains outbounds with these.
  transport::internet::InitSystemDialer(inst->GetFeature<features::dns::Client>(),
                                        inst->GetFeature<features::outbound::Manager>());

  // Requests registered while handlers are created come after this check, so their staying pending
  // does not fail New. Inbounds are added before outbounds.
  for (const auto& in : config.inbound)
    if (auto err = AddInboundHandler(*inst, in)) return err;
  for (const auto& out : config.outbound)
    if (auto err = AddOutboundHandler(*inst, out)) return err;
  return inst;
}

Status Instance::AddFeature(std::shared_ptr<features::Feature> feature) {
  // While running, the feature is only started: it is not added to features_ and completes no
  // pending request, and a start failure is logged but still returns success.
  if (running_.load()) {
    if (auto err = feature->Start()) common::errors::LogInfoInner(ctx_, kPackage, err, "failed to start feature");
    return {};
  }

  std::vector<Resolution> ready;
  FeatureList snapshot;
  {
    std::lock_guard lock(resolution_mu_);
    features_.push_back(std::move(feature));
    // Required requests are collected before optional ones, so when one feature completes both,
    // the required callbacks run first.
    CollectReady(features_, pending_, ready);
    CollectReady(features_, pending_optional_, ready);
    // The copy includes the new feature; the callbacks run after the lock is released.
    if (!ready.empty()) snapshot = features_;
  }

  // Every failing callback is reported, not only the last.
  std::vector<Error> failures;
  for (auto& r : ready)
    if (auto err = r.callback(snapshot)) failures.push_back(std::move(err));
  // A single failure is returned unchanged; several go through Combine.
  if (failures.size() == 1) return failures.front();
  return common::errors::Combine(failures);
}

std::shared_ptr<features::Feature> Instance::GetFeature(features::FeatureType type) const {
  std::lock_guard lock(resolution_mu_);
  for (const auto& f : features_)
    if (f->Type() == type) return f;
  return nullptr;
}

Status Instance::Resolve(Resolution r, bool optional) {
  FeatureList snapshot;
  {
    std::lock_guard lock(resolution_mu_);
    if (!AllPresent(features_, r.deps)) {
      (optional ? pending_optional_ : pending_).push_back(std::move(r));
      return {};
    }
    snapshot = features_;
  }
  // Runs outside the lock, so the callback may add features or register requests without
  // deadlocking.
  return r.callback(snapshot);
}

FeatureList Instance::Snapshot() const {
  std::lock_guard lock(resolution_mu_);
  return features_;
}

Status Instance::Start() {
  std::lock_guard status(status_mu_);
  // Set before any feature starts, so a feature added concurrently is started directly instead of
  // being queued.
  running_.store(true);
  // Every connection holds one or two descriptors; the default soft limit (often 1024) would
  // cap the engine far below what the system allows it.
  (void)platform::RaiseOpenFileLimit();
  // Iterates a copy, so features added during Start are not visited here; AddFeature starts them
  // itself.
  for (const auto& f : Snapshot())
    if (auto err = f->Start()) return err;
  common::errors::LogWarning(ctx_, kPackage, "Fenk ", Version(), " started");
  return {};
}

Status Instance::Close() {
  std::lock_guard status(status_mu_);
  running_.store(false);
  std::vector<Error> errs;
  // Every feature is closed even after an earlier one fails, and all results are kept.
  for (const auto& f : Snapshot()) errs.push_back(f->Close());
  if (Error all = common::errors::Concatenated(errs)) return Error::New(kPackage, "failed to close all features").Base(all);
  return {};
}

std::shared_ptr<Instance> FromContext(const common::ValueContext& ctx) {
  auto weak = ctx.Value(kInstanceKey);
  // An absent key and an expired weak pointer both lead to the abort.
  std::shared_ptr<Instance> inst = weak ? weak->lock() : nullptr;
  if (!inst) {
    std::fprintf(stderr, "core: the context carries no engine instance\n");
    std::abort();
  }
  return inst;
}

Result<std::shared_ptr<common::Object>> CreateObject(Instance& instance, const common::serial::AnyRecord& record) {
  return common::CreateObject(instance.Context(), record);
}

namespace {

// Builds a handler from its record and hands it to the manager of its kind.
template <class Manager, class Handler, class Record>
Status AddHandler(Instance& instance, const Record& config, std::string_view manager_name, std::string_view not_handler) {
  auto manager = instance.GetFeature<Manager>();
  if (!manager) return Error::New(kPackage, "no " + std::string(manager_name));
  // The handler record is wrapped as a generic record so the shared object factory can build it
  // with the instance's context.
  auto obj = CreateObject(instance, common::serial::AnyRecord(config));
  if (!obj) return obj.error();
  auto handler = std::dynamic_pointer_cast<Handler>(*obj);
  // An object of the wrong kind is discarded and reported by the given message.
  if (!handler) return Error::New(kPackage, std::string(not_handler));
  return manager->AddHandler(instance.Context(), std::move(handler));
}

}  // namespace

Status AddInboundHandler(Instance& instance, const InboundHandlerConfig& config) {
  return AddHandler<features::inbound::Manager, features::inbound::Handler>(instance, config, "inbound handler manager",
                                                                            "not an InboundHandler");
}

Status AddOutboundHandler(Instance& instance, const OutboundHandlerConfig& config) {
  return AddHandler<features::outbound::Manager, features::outbound::Handler>(
      instance, config, "outbound handler manager", "not an OutboundHandler");
}

common::ValueContext ToBackgroundDetachedContext(const common::ValueContext& ctx) {
  common::ValueContext out;
  // Only the instance entry is carried over; the cone value and everything else are dropped, so
  // Value(kConeKey) on the result is null.
  if (auto inst = ctx.Value(kInstanceKey)) out = out.With(kInstanceKey, inst);
  return out;
}

}  // namespace vexlo::core
