#pragma once
// Balancers: pick one outbound among those whose tags begin with the balancer's selectors.
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/router/config.h"
#include "common/result.h"
#include "features/routing/observatory.h"

namespace vexlo::app::router {

// The tags among the outbounds that begin with one of the selectors (an error when the
// outbound manager cannot select).
using Selector = std::function<Result<std::vector<std::string>>(const std::vector<std::string>& selectors)>;
// The observatory when the engine has one (null otherwise).
using ObservatoryRef = std::function<std::shared_ptr<features::routing::Observatory>()>;

class BalancingStrategy {
 public:
  virtual ~BalancingStrategy() = default;
  // The chosen tag among the candidates; empty for none.
  virtual std::string PickOutbound(const std::vector<std::string>& candidates) = 0;
};

// The weight of an outbound tag for the least-load strategy: the first matching cost's
// value (1.0 without a match), cached per tag.
class WeightManager {
 public:
  explicit WeightManager(std::vector<StrategyWeight> weights);
  float Get(const std::string& tag);
  // x * sqrt(weight(tag)).
  double Apply(const std::string& tag, double x) { return x * std::sqrt(static_cast<double>(Get(tag))); }

 private:
  float compute(const std::string& tag) const;
  std::vector<StrategyWeight> weights_;
  std::mutex mu_;
  std::unordered_map<std::string, float> cache_;
};

class Balancer {
 public:
  Balancer(std::vector<std::string> selectors, std::unique_ptr<BalancingStrategy> strategy, std::string fallback,
           Selector select)
      : selectors_(std::move(selectors)), strategy_(std::move(strategy)), fallback_(std::move(fallback)),
        select_(std::move(select)) {}
  Result<std::string> PickOutbound();
  void SetOverrideTarget(std::string tag);
  std::string GetOverrideTarget() const;

 private:
  std::vector<std::string> selectors_;
  std::unique_ptr<BalancingStrategy> strategy_;
  std::string fallback_;
  Selector select_;
  mutable std::shared_mutex override_mu_;
  std::string override_;
};

// Builds the balancer of a rule: "random" (or empty), "roundrobin", "leastping", "leastload".
Result<std::unique_ptr<Balancer>> BuildBalancer(const BalancingRule& rule, Selector select, ObservatoryRef observatory);

}  // namespace vexlo::app::router
