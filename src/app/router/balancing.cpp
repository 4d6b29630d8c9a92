/*
 * Picks an outbound tag for a balancer. The selector gives the candidate tags. An override target,
 * when set, wins; otherwise the strategy picks. A failed selection or an empty pick falls back to
 * the fallback tag when there is one. The strategies fetch the observatory's report on every pick.
 * Random and round robin only drop tags the report marks dead. Least ping and least load rank the
 * alive candidates in the report and return empty without a report.
 */
#include "app/router/balancing.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "common/errors/logging.h"
#include "common/strmatcher/matchers.h"

namespace vexlo::app::router {

namespace {

constexpr std::string_view kPackage = "app/router";
using features::routing::OutboundStatus;

// Uniform over [0, n-1], so n must be above zero; each thread has its own generator, so no lock is
// taken.
size_t RandomBelow(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Candidates that the observatory's report does not list as dead (all without a report).
std::vector<std::string> AliveOnly(const std::vector<std::string>& candidates, const ObservatoryRef& observatory) {
  auto obs = observatory ? observatory() : nullptr;
  if (!obs) return candidates;
  auto report = obs->GetObservation();
  if (!report) return candidates;
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    auto it = std::find_if(report->begin(), report->end(), [&](const OutboundStatus& s) { return s.outbound_tag == c; });
    if (it == report->end() || it->alive) out.push_back(c);
  }
  return out;
}

class RandomStrategy final : public BalancingStrategy {
 public:
  explicit RandomStrategy(ObservatoryRef o) : observatory_(std::move(o)) {}
  std::string PickOutbound(const std::vector<std::string>& candidates) override {
    auto alive = AliveOnly(candidates, observatory_);
    return alive.empty() ? std::string() : alive[RandomBelow(alive.size())];
  }

 private:
  ObservatoryRef observatory_;
};

class RoundRobinStrategy final : public BalancingStrategy {
 public:
  explicit RoundRobinStrategy(ObservatoryRef o) : observatory_(std::move(o)) {}
  std::string PickOutbound(const std::vector<std::string>& candidates) override {
    auto alive = AliveOnly(candidates, observatory_);
    if (alive.empty()) return {};
    std::lock_guard lock(mu_);
    // The index is reduced by the current alive count on every pick, so it stays in range when
    // that count changes; e.g. with 3 alive and index 2, the third tag is picked and the index
    // returns to 0.
    std::string tag = alive[index_ % alive.size()];
    index_ = (index_ + 1) % alive.size();
    return tag;
  }

 private:
  ObservatoryRef observatory_;
  std::mutex mu_;
  size_t index_ = 0;
};

class LeastPingStrategy final : public BalancingStrategy {
 public:
  explicit LeastPingStrategy(ObservatoryRef o) : observatory_(std::move(o)) {}
  std::string PickOutbound(const std::vector<std::string>& candidates) override {
    auto obs = observatory_ ? observatory_() : nullptr;
    auto report = obs ? obs->GetObservation() : Result<std::vector<OutboundStatus>>(Error::New(kPackage, "no observatory"));
    if (!report) {
      common::errors::LogInfoInner({}, kPackage, report.error(), "cannot get observer report");
      return {};
    }
    std::string best;
    // Only a strictly smaller delay replaces the best, so ties keep the earlier report entry.
    // Delays of 99999999 ms or more are never chosen.
    int64_t least = 99999999;
    for (const auto& s : *report) {
      // Unlike AliveOnly, candidates the report does not mention are never picked here.
      if (!s.alive || std::find(candidates.begin(), candidates.end(), s.outbound_tag) == candidates.end()) continue;
      if (s.delay_ms < least) {
        least = s.delay_ms;
        best = s.outbound_tag;
      }
    }
    return best;
  }

 private:
  ObservatoryRef observatory_;
};

class LeastLoadStrategy final : public BalancingStrategy {
 public:
  LeastLoadStrategy(StrategyLeastLoadConfig settings, ObservatoryRef o)
      : settings_(std::move(settings)), costs_(settings_.costs), observatory_(std::move(o)) {}

  std::string PickOutbound(const std::vector<std::string>& candidates) override {
    auto obs = observatory_ ? observatory_() : nullptr;
    if (!obs) {
      common::errors::LogError({}, kPackage, "observer is nil");
      return {};
    }
    auto report = obs->GetObservation();
    if (!report) {
      common::errors::LogInfoInner({}, kPackage, report.error(), "cannot get observation");
      return {};
    }
    struct Node {
      std::string tag;
      double avg = 0, dev = 0, cost = 0;
      uint32_t fail = 0, all = 0;
    };
    std::vector<Node> nodes;
    for (const auto& s : *report) {
      if (!s.alive || std::find(candidates.begin(), candidates.end(), s.outbound_tag) == candidates.end()) continue;
      // The report gives milliseconds while max_rtt is compared in nanoseconds: 150 ms becomes
      // 1.5e8 ns and is dropped when max_rtt is 1e8.
      double delay_ns = static_cast<double>(s.delay_ms) * 1e6;
      if (settings_.max_rtt > 0 && delay_ns >= static_cast<double>(settings_.max_rtt)) continue;
      // Without a health ping, the single delay stands in for both the average and the deviation.
      Node n{s.outbound_tag, delay_ns, delay_ns};
      if (s.health_ping) {
        n.avg = static_cast<double>(s.health_ping->average_ns);
        n.dev = static_cast<double>(s.health_ping->deviation_ns);
        n.fail = s.health_ping->fail;
        n.all = s.health_ping->all;
      }
      n.cost = costs_.Apply(n.tag, n.dev);
      nodes.push_back(std::move(n));
    }
    if (nodes.empty()) {
      common::errors::LogInfo({}, kPackage, "least load: no qualified outbound");
      return {};
    }
    // Rank by lower cost, then lower average, fewer failures, more pings in total, and finally the
    // tag, so equal nodes keep a fixed order.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
      if (a.cost != b.cost) return a.cost < b.cost;
      if (a.avg != b.avg) return a.avg < b.avg;
      if (a.fail != b.fail) return a.fail < b.fail;
      if (a.all != b.all) return a.all > b.all;
      return a.tag < b.tag;
    });
    // A negative expected counts as 0. With fewer nodes than expected, all nodes stay eligible.
    // Otherwise n = max(1, expected) and the first n nodes are taken. With baselines, the first
    // baseline whose cheaper-than-baseline prefix holds at least n nodes sets the count. E.g.
    // expected 2, costs 10, 20, 30, 40, baselines 15 and 35: 15 covers 1 node, 35 covers 3, so one
    // of the first 3 is picked at random.
    size_t expected = static_cast<size_t>(std::max(0, settings_.expected));
    size_t count = nodes.size();
    if (nodes.size() >= expected) {
      size_t n = std::max<size_t>(1, expected);
      count = n;
      if (!settings_.baselines.empty()) {
        for (int64_t baseline : settings_.baselines) {
          size_t within = 0;
          while (within < nodes.size() && nodes[within].cost < static_cast<double>(baseline)) ++within;
          count = within;
          if (within >= n) {
            common::errors::LogDebug({}, kPackage, "applied baseline: ", baseline);
            break;
          }
        }
        if (expected > 0) count = std::max(count, n);
        if (count == 0) count = n;
      }
    }
    // The count is at least 1 here and never exceeds the node count, so the index is always valid.
    return nodes[RandomBelow(count)].tag;
  }

 private:
  StrategyLeastLoadConfig settings_;
  WeightManager costs_;
  ObservatoryRef observatory_;
};

void WithFallbackLog(const std::string& fallback, const std::string& why) {
  common::errors::LogInfo({}, kPackage, "fallback to [", fallback, "], due to ", why);

}

}  // namespace

WeightManager::WeightManager(std::vector<StrategyWeight> weights) : weights_(std::move(weights)) {}

// Each tag's weight is computed once and then served from the cache, since the weights never
// change after construction.
float WeightManager::Get(const std::string& tag) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(tag); it != cache_.end()) return it->second;
  float w = compute(tag);
  cache_.emplace(tag, w);
  return w;
}

float WeightManager::compute(const std::string& tag) const {
  static const re2::RE2 number(R"(\d+(\.\d+)?)");
  for (const auto& w : weights_) {
    std::string matched;
    if (w.regexp) {
      // The pattern is compiled on each computation; an invalid one is logged and that weight is
      // skipped.
      re2::RE2 re(w.match, re2::RE2::Quiet);
      if (!re.ok()) {
        common::errors::LogError({}, kPackage, "invalid regexp: ", w.match, "err: ", re.error());
        continue;
      }
      re2::StringPiece m;
      if (!re.Match(tag, 0, tag.size(), re2::RE2::UNANCHORED, &m, 1)) continue;
      matched = std::string(m);
    } else {
      if (tag.find(w.match) == std::string::npos) continue;
      matched = w.match;
    }
    // The first weight that matches decides. A positive value wins; otherwise the number in the
    // matched text is used, e.g. match "x1.5" on tag "hk-x1.5" gives 1.5; with no number the
    // weight is 1.
    if (w.value > 0) return w.value;
    re2::StringPiece m;
    if (number.Match(matched, 0, matched.size(), re2::RE2::UNANCHORED, &m, 1)) return std::stof(std::string(m));
    return 1.0f;
  }
  // A tag that no weight matches weighs 1.
  return 1.0f;
}

Result<std::string> Balancer::PickOutbound() {
  auto candidates = select_(selectors_);
  if (!candidates) {
    if (fallback_.empty()) return candidates.error();
    WithFallbackLog(fallback_, "error: " + candidates.error().String());
    return fallback_;
  }
  // The override skips the strategy and the observatory, and it is not checked against the
  // candidates.
  std::string tag = GetOverrideTarget();
  if (tag.empty()) tag = strategy_->PickOutbound(*candidates);
  if (tag.empty()) {
    if (fallback_.empty()) return Error::New(kPackage, "balancing strategy returns empty tag");
    WithFallbackLog(fallback_, "empty tag returned");
    return fallback_;
  }
  return tag;
}

void Balancer::SetOverrideTarget(std::string tag) {
  std::unique_lock lock(override_mu_);
  override_ = std::move(tag);
}

std::string Balancer::GetOverrideTarget() const {
  std::shared_lock lock(override_mu_);
  return override_;
}

Result<std::unique_ptr<Balancer>> BuildBalancer(const BalancingRule& rule, Selector select, ObservatoryRef observatory) {
  // Strategy names are case-insensitive, and an empty name means random.
  std::string name = common::strmatcher::ToLowerAscii(rule.strategy);
  std::unique_ptr<BalancingStrategy> strategy;
  if (name.empty() || name == "random") {
    strategy = std::make_unique<RandomStrategy>(observatory);
  } else if (name == "roundrobin") {
    strategy = std::make_unique<RoundRobinStrategy>(observatory);
  } else if (name == "leastping") {
    strategy = std::make_unique<LeastPingStrategy>(observatory);
  } else if (name == "leastload") {
    // Least load is the only strategy that requires settings, so its absence fails the build.
    if (!rule.strategy_settings) return Error::New(kPackage, "not a StrategyLeastLoadConfig").AtError();
    strategy = std::make_unique<LeastLoadStrategy>(*rule.strategy_settings, observatory);
  } else {
    return Error::New(kPackage, "unrecognized balancer type");
  }
  return std::make_unique<Balancer>(rule.outbound_selector, std::move(strategy), rule.fallback_tag, std::move(select));
}

}  // namespace vexlo::app::router
