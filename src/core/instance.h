#pragma once
// Instance: one running proxy engine, built from a Config.
//
// New creates the app features in document order, adds the default features for the
// contracts still missing, then the inbound and outbound handlers; Start starts the features
// in order; Close closes them in the same order. Features reach each other only through
// RequireFeatures / OptionalFeatures, whose callbacks run as soon as the last feature they
// need has been added:
//
//   return core::RequireFeatures(ctx, [self](std::shared_ptr<outbound::Manager> om,
//                                            std::shared_ptr<routing::Router> r) -> Status {
//     self->Init(om, r);
//     return {};
//   });
//
// A callback owns what it captures (shared pointers), since it may run long after the call
// that registered it. The instance's context holds the instance weakly: objects that keep a
// context do not keep the instance alive.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/value_context.h"
#include "common/object.h"
#include "common/result.h"
#include "common/serial/typed_message.h"
#include "core/config.h"
#include "features/feature.h"

namespace vexlo::core {

class Instance;

// Where a context keeps the instance that created it.
inline const common::ContextKey<const std::weak_ptr<Instance>> kInstanceKey{"core.instance"};
// UDP cone mode: true unless the setting fenk.cone.disabled is exactly "true".
inline const common::ContextKey<const bool> kConeKey{"cone"};

using FeatureList = std::vector<std::shared_ptr<features::Feature>>;

// A dependency request: the contracts needed and what to run once all are present.
struct Resolution {
  std::vector<features::FeatureType> deps;
  std::function<Status(const FeatureList&)> callback;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // Builds an instance; nothing is started yet. A failure returns no instance.
  static Result<std::shared_ptr<Instance>> New(const Config& config);
  // An instance without features (for tests and tools that assemble one by hand).
  static std::shared_ptr<Instance> NewEmpty();

  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts every feature in order; stops at the first failure (the features started so far
  // keep running: Close the instance).
  Status Start();
  // Closes every feature in order and reports all failures together.
  Status Close();

  Status AddFeature(std::shared_ptr<features::Feature> feature);
  // The first feature whose Type() is `type`, or null.
  std::shared_ptr<features::Feature> GetFeature(features::FeatureType type) const;
  template <class Contract>
  std::shared_ptr<Contract> GetFeature() const {
    return std::dynamic_pointer_cast<Contract>(GetFeature(features::TypeOf<Contract>()));
  }
  bool IsRunning() const { return running_.load(); }

  // The root context: carries "cone" and this instance.
  const common::ValueContext& Context() const { return ctx_; }

  // Registers a required or optional dependency request (see RequireFeatures).
  Status Resolve(Resolution r, bool optional);

 private:
  Instance() = default;
  FeatureList Snapshot() const;

  std::mutex status_mu_;  // held by Start and Close
  mutable std::mutex resolution_mu_;
  FeatureList features_;
  std::vector<Resolution> pending_;
  std::vector<Resolution> pending_optional_;
  std::atomic<bool> running_{false};
  common::ValueContext ctx_;
};

inline Result<std::shared_ptr<Instance>> New(const Config& config) { return Instance::New(config); }

// The instance that the context carries; a context without one is a programming error and
// aborts the process.
std::shared_ptr<Instance> FromContext(const common::ValueContext& ctx);

// CreateObject with the instance's context.
Result<std::shared_ptr<common::Object>> CreateObject(Instance& instance, const common::serial::AnyRecord& record);

// Builds an inbound / outbound handler from its record and adds it to the instance's manager.
Status AddInboundHandler(Instance& instance, const InboundHandlerConfig& config);
Status AddOutboundHandler(Instance& instance, const OutboundHandlerConfig& config);

// A fresh background context that carries the same instance.
common::ValueContext ToBackgroundDetachedContext(const common::ValueContext& ctx);

namespace detail {

template <class T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

template <class T>
struct contract_of;
template <class C>
struct contract_of<std::shared_ptr<C>> {
  using type = C;
};

// The first feature in list order that fulfils the contract.
template <class C>
std::shared_ptr<C> PickFeature(const FeatureList& features) {
  for (const auto& f : features)
    if (auto c = std::dynamic_pointer_cast<C>(f)) return c;
  return nullptr;
}

Error MissingContract(const char* name);

template <class F, class... A>
Resolution MakeResolution(F f, std::tuple<A...>*) {
  Resolution r;
  r.deps = {features::TypeOf<typename contract_of<A>::type>()...};
  r.callback = [f = std::move(f)](const FeatureList& features) mutable -> Status {
    std::tuple<A...> args{PickFeature<typename contract_of<A>::type>(features)...};
    Status missing;
    auto check = [&](const auto& p) {
      if (!p && !missing) missing = MissingContract(typeid(typename std::decay_t<decltype(p)>::element_type).name());
    };
    std::apply([&](const auto&... p) { (check(p), ...); }, args);
    if (missing) return missing;
    using R = typename callable_traits<F>::result;
    if constexpr (std::is_void_v<R>) {
      std::apply(f, std::move(args));
      return {};
    } else {
      return std::apply(f, std::move(args));
    }
  };
  return r;
}

}  // namespace detail

// Runs `callback` as soon as every contract named by its parameters (std::shared_ptr<C>) has
// a feature in the context's instance: at once if they are all present, otherwise inside the
// AddFeature that completes the set. The callback may return Status or nothing. A required
// request still pending after the instance is built fails New.
template <class F>
Status RequireFeatures(const common::ValueContext& ctx, F callback) {
  using Args = typename detail::callable_traits<std::decay_t<F>>::args;
  return FromContext(ctx)->Resolve(detail::MakeResolution(std::move(callback), static_cast<Args*>(nullptr)), false);
}

// As RequireFeatures, but the request may stay pending.
template <class F>
Status OptionalFeatures(const common::ValueContext& ctx, F callback) {
  using Args = typename detail::callable_traits<std::decay_t<F>>::args;
  return FromContext(ctx)->Resolve(detail::MakeResolution(std::move(callback), static_cast<Args*>(nullptr)), true);
}

}  // namespace vexlo::core
