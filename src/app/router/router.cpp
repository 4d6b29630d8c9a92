/*
 * Implements the rule-based router. Init turns the configuration into balancers and rule records,
 * and PickRoute walks the rules to a Route naming the chosen outbound. Rules sit behind a shared
 * mutex and are copied out for each look-up, so RemoveRule can run while a look-up is suspended.
 * Cheap conditions are tested inline. Target-IP conditions may first resolve the domain through a
 * ResolvableContext, and process conditions send the owner look-up to a blocking pool and resume
 * on the caller's executor. New defers Init until the DNS client and outbound manager exist, then
 * fills the observatory slot when one is present.
 */
#include "app/router/router.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/proxyman/outbound/manager.h"
#include "common/errors/logging.h"
#include "common/errors/sentinels.h"
#include "common/registry.h"
#include "core/instance.h"
#include "features/routing/dns/context.h"

namespace vexlo::app::router {

namespace {

constexpr std::string_view kPackage = "app/router";
using features::routing::Context;

// A route result that forwards every context getter and adds the outbound and rule tags; with a
// null context, as ListRule makes, each getter returns an empty or zero value.
class Route final : public features::routing::Route {
 public:
  Route(std::shared_ptr<Context> ctx, std::string tag, std::string rule_tag)
      : ctx_(std::move(ctx)), tag_(std::move(tag)), rule_tag_(std::move(rule_tag)) {}
  std::map<std::string, std::string> GetAttributes() const override { return ctx_ ? ctx_->GetAttributes() : decltype(GetAttributes()){}; }
  std::string GetInboundTag() const override { return ctx_ ? ctx_->GetInboundTag() : ""; }
  std::vector<common::net::Address> GetLocalIPs() const override { return ctx_ ? ctx_->GetLocalIPs() : decltype(GetLocalIPs()){}; }
  common::net::Port GetLocalPort() const override { return ctx_ ? ctx_->GetLocalPort() : 0; }
  common::net::Network GetNetwork() const override { return ctx_ ? ctx_->GetNetwork() : common::net::Network::Unknown; }
  std::string GetProtocol() const override { return ctx_ ? ctx_->GetProtocol() : ""; }
  bool GetSkipDNSResolve() const override { return ctx_ && ctx_->GetSkipDNSResolve(); }
  std::vector<common::net::Address> GetSourceIPs() const override { return ctx_ ? ctx_->GetSourceIPs() : decltype(GetSourceIPs()){}; }
  common::net::Port GetSourcePort() const override { return ctx_ ? ctx_->GetSourcePort() : 0; }
  std::string_view GetTargetDomain() const override { return ctx_ ? ctx_->GetTargetDomain() : ""; }
  std::vector<common::net::Address> GetTargetIPs() const override { return ctx_ ? ctx_->GetTargetIPs() : decltype(GetTargetIPs()){}; }
  common::net::Port GetTargetPort() const override { return ctx_ ? ctx_->GetTargetPort() : 0; }
  std::string GetUser() const override { return ctx_ ? ctx_->GetUser() : ""; }
  common::net::Port GetVlessRoute() const override { return ctx_ ? ctx_->GetVlessRoute() : 0; }
  std::optional<uint32_t> GetUserLevel() const override { return ctx_ ? ctx_->GetUserLevel() : std::nullopt; }
  std::string GetOriginalTarget() const override { return ctx_ ? ctx_->GetOriginalTarget() : ""; }
  std::string GetRouteTarget() const override { return ctx_ ? ctx_->GetRouteTarget() : ""; }
  std::string GetInboundName() const override { return ctx_ ? ctx_->GetInboundName() : ""; }
  std::string GetOutboundTag() const override { return tag_; }
  std::vector<std::string> GetOutboundGroupTags() const override { return {}; }
  std::string GetRuleTag() const override { return rule_tag_; }

 private:
  std::shared_ptr<Context> ctx_;
  std::string tag_, rule_tag_;
};

// Runs the owner look-up on the blocking pool and resumes on the caller's executor. A full
// pool answers with an error at once.
asio::awaitable<Result<platform::ProcessInfo>> FindProcess(std::shared_ptr<common::task::BlockingPool> pool,
                                                            ProcessCondition::Query q) {
  auto ex = co_await asio::this_coro::executor;
  auto start = [pool, q, ex](auto handler) {
    // The completion handler is move-only but std::function needs a copyable job, so both paths
    // share the handler through a pointer.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> job = [h, q, ex] {
      auto r = platform::FindProcessCached(q.network, q.ip, q.port);
      // The result is posted back to the captured executor so the coroutine resumes there, not on
      // a pool thread.
      asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
    };
    // TryPost fails when the pool is full. The error is still delivered through a post, never
    // inline during initiation, and Matches later logs it as a failed look-up.
    if (!pool->TryPost(job))
      asio::post(ex, [h]() mutable { (*h)(Result<platform::ProcessInfo>(Error::New(kPackage, "process look-ups busy"))); });
  };
  // Named, not a temporary inside the co_await expression.
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Result<platform::ProcessInfo>)>(std::move(start),
                                                                                                  asio::use_awaitable);
  auto owner = co_await std::move(op);
  co_return owner;
}

}  // namespace

Status Router::Init(const Config& config, std::shared_ptr<features::dns::Client> dns, Selector select,
                    ObservatoryRef observatory) {
  strategy_ = config.domain_strategy;
  if (strategy_ != DomainStrategy::AsIs && strategy_ != DomainStrategy::IpIfNonMatch &&
      strategy_ != DomainStrategy::IpOnDemand)
    return Error::New(kPackage, "unknown domain strategy " + std::to_string(static_cast<int>(strategy_)));
  dns_ = std::move(dns);
  // Balancers are built first because rules look them up by tag; a later balancer with the same
  // tag replaces the earlier one.
  for (const auto& b : config.balancing_rule) {
    auto built = BuildBalancer(b, select, observatory);
    if (!built) return built.error();
    balancers_[b.tag] = std::move(*built);
  }
  std::vector<std::shared_ptr<const Rule>> rules;
  // On any failure, the webhooks of rules already built are closed because those rules are
  // discarded; nothing reaches rules_.
  auto close_built = [&rules] {
    for (auto& r : rules)
      if (r->webhook) r->webhook->Close();
  };
  for (const auto& rr : config.rule) {
    auto rule = std::make_shared<Rule>();
    auto cond = BuildCondition(rr);
    if (!cond) {
      close_built();
      return cond.error();
    }
    rule->condition = std::move(*cond);
    rule->tag = rr.tag;
    rule->rule_tag = rr.rule_tag;
    // A rule with a tag goes straight to that outbound; only a tagless rule uses its balancer.
    if (rule->tag.empty() && !rr.balancing_tag.empty()) {
      auto it = balancers_.find(rr.balancing_tag);
      if (it == balancers_.end()) {
        close_built();
        return Error::New(kPackage, "balancer " + rr.balancing_tag + " not found");
      }
      rule->balancer = it->second;
    }
    // A webhook without a URL is ignored.
    if (rr.webhook && !rr.webhook->url.empty()) {
      auto w = WebhookNotifier::New(*rr.webhook);
      if (!w) {
        close_built();
        return w.error();
      }
      rule->webhook = std::move(*w);
    }
    rules.push_back(std::move(rule));
  }
  bool has_process = false;
  // The blocking pool is created only when some rule has a process condition, the only path that
  // uses lookups_.
  for (const auto& r : rules)
    for (const auto& c : r->condition.conditions()) has_process = has_process || c->kind() == Condition::Kind::Process;
  if (has_process) lookups_ = std::make_shared<common::task::BlockingPool>(2, 64);
  // Only the swap into rules_ is locked; look-ups already in progress keep reading their own copy.
  std::unique_lock lock(mu_);
  rules_ = std::move(rules);
  return {};
}

Result<std::shared_ptr<Router>> Router::New(const common::ValueContext& ctx, const Config& config) {
  auto r = std::make_shared<Router>();
  auto err = core::RequireFeatures(ctx, [r, config](std::shared_ptr<features::dns::Client> dns,
                                                    std::shared_ptr<features::outbound::Manager> om) -> Status {
    // The selector holds only a weak reference, so the router does not keep the outbound manager
    // alive. A manager that is gone or of another type gives an error instead of tags.
    std::weak_ptr<features::outbound::Manager> weak_om = om;
    Selector select = [weak_om](const std::vector<std::string>& selectors) -> Result<std::vector<std::string>> {
      auto m = std::dynamic_pointer_cast<proxyman::outbound::Manager>(weak_om.lock());
      if (!m) return Error::New(kPackage, "outbound.Manager is not a HandlerSelector");
      return m->Select(selectors);
    };
    // Balancers read the shared slot at pick time, so they see the observatory that
    // OptionalFeatures stores after Init; an empty or expired slot gives null.
    ObservatoryRef ref = [observatory = r->observatory_] { return observatory->lock(); };
    return r->Init(config, std::move(dns), std::move(select), std::move(ref));
  });
  if (err) return err;
  // Balancers that watch outbound health use the observatory when the engine has one;
  // without it they fall back (random and round-robin take every candidate, the others
  // answer nothing and the fallback tag is used).
  err = core::OptionalFeatures(ctx, [observatory = r->observatory_](std::shared_ptr<features::routing::Observatory> o) {
    *observatory = o;
  });
  if (err) return err;
  return r;
}

Status Router::Close() {
  std::unique_lock lock(mu_);
  for (const auto& r : rules_)
    if (r->webhook) r->webhook->Close();
  return {};
}

asio::awaitable<bool> Router::apply(const Condition& c, std::shared_ptr<Context> ctx) {
  switch (c.kind()) {
    case Condition::Kind::TargetIPs:
      // Only a ResolvableContext can resolve, and one exists only when the domain strategy asks
      // for resolution; otherwise the addresses already in the context are used.
      if (auto* r = dynamic_cast<features::routing::dns::ResolvableContext*>(ctx.get()))
        co_await r->Resolve();
      co_return c.Apply(*ctx);
    case Condition::Kind::Process: {
      const auto& pc = static_cast<const ProcessCondition&>(c);
      auto q = pc.Prepare(*ctx);
      // A connection that cannot have a local owner fails the condition without a look-up.
      if (!q) co_return false;
      auto owner = co_await FindProcess(lookups_, *q);
      co_return pc.Matches(owner);
    }
    case Condition::Kind::Plain:
      break;
  }
  co_return c.Apply(*ctx);
}

asio::awaitable<std::shared_ptr<const Rule>> Router::FirstMatch(std::shared_ptr<Context> ctx) {
  std::vector<std::shared_ptr<const Rule>> rules;
  {
    std::shared_lock lock(mu_);
    // Copying the shared pointers lets the loop suspend on resolution or look-ups without holding
    // the lock, and rules removed meanwhile stay alive until the loop ends.
    rules = rules_;
  }
  for (const auto& rule : rules) {
    bool all = true;
    for (const auto& c : rule->condition.conditions()) {
      bool ok = false;
      // Plain conditions are applied inline without a coroutine hop. A rule matches only if every
      // condition does, and the first failure moves on to the next rule.
      if (c->kind() == Condition::Kind::Plain)
        ok = c->Apply(*ctx);
      else
        ok = co_await apply(*c, ctx);
      if (!ok) {
        all = false;
        break;
      }
    }
    if (all) co_return rule;
  }
  co_return nullptr;
}

asio::awaitable<Result<std::shared_ptr<features::routing::Route>>> Router::PickRoute(std::shared_ptr<Context> ctx) {
  bool skip = ctx && ctx->GetSkipDNSResolve();
  // IpOnDemand wraps the context before matching, so the domain is resolved only when a target-IP
  // condition is reached. SkipDNSResolve turns resolution off for both resolving strategies.
  if (ctx && strategy_ == DomainStrategy::IpOnDemand && !skip)
    ctx = std::make_shared<features::routing::dns::ResolvableContext>(ctx, dns_);
  std::shared_ptr<const Rule> rule;
  if (ctx) rule = co_await FirstMatch(ctx);
  // IpIfNonMatch first matches on the domain as given. Only when no rule matched and there is a
  // domain does it run every rule again with resolution. For example, a name that only a geoip
  // rule covers succeeds on the second pass.
  if (!rule && ctx && strategy_ == DomainStrategy::IpIfNonMatch && !skip && !ctx->GetTargetDomain().empty()) {
    ctx = std::make_shared<features::routing::dns::ResolvableContext>(ctx, dns_);
    rule = co_await FirstMatch(ctx);
  }
  // No match, or a null context, gives the not-enough-information sentinel rather than a default
  // outbound.
  if (!rule) co_return common::errors::NotEnoughInformation();
  std::string tag = rule->tag;
  if (rule->balancer) {
    // A balancer error ends the pick; otherwise the balancer's tag replaces the rule's tag.
    auto picked = rule->balancer->PickOutbound();
    if (!picked) co_return picked.error();
    tag = std::move(*picked);
  }
  // The webhook sees the final tag, after any balancer choice.
  if (rule->webhook) rule->webhook->Fire(*ctx, tag);
  co_return std::shared_ptr<features::routing::Route>(std::make_shared<Route>(ctx, tag, rule->rule_tag));
}

Status Router::AddRule(const common::serial::TypedMessage& config, bool should_append) {
  (void)config;
  (void)should_append;
  return Error::New(kPackage, "adding rules at run time is not supported by this build");
}

Status Router::RemoveRule(std::string_view tag) {
  std::unique_lock lock(mu_);
  auto before = rules_.size();
  // Removes every rule carrying that tag, not only the first; a tagless rule is never removed.
  std::erase_if(rules_, [&](const auto& r) { return !r->rule_tag.empty() && r->rule_tag == tag; });
  if (rules_.size() == before) return Error::New(kPackage, "rule not found: " + std::string(tag));
  return {};
}

std::vector<std::shared_ptr<features::routing::Route>> Router::ListRule() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<features::routing::Route>> out;
  // These routes have a null context and carry only the outbound and rule tags.
  for (const auto& r : rules_) out.push_back(std::make_shared<Route>(nullptr, r->tag, r->rule_tag));
  return out;
}

Balancer* Router::GetBalancer(const std::string& tag) {
  // Returns null for an unknown tag; the balancer stays owned by the router's map.
  auto it = balancers_.find(tag);
  return it == balancers_.end() ? nullptr : it->second.get();
}

Status Register() {
  // Registers the factory that builds a Router for each router Config.
  return common::RegisterConfig<Config>([](const common::ValueContext& ctx, Config& config) {
    return common::AsObject(Router::New(ctx, config));
  });
}

}  // namespace vexlo::app::router
