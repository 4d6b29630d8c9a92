#pragma once
// The router contract and the default router used when the document has no "routing".
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "common/serial/typed_message.h"
#include "features/feature.h"
#include "features/routing/context.h"

namespace vexlo::features::routing {

// The result of routing one connection.
class Route : public virtual Context {
 public:
  virtual std::string GetOutboundTag() const = 0;
  virtual std::vector<std::string> GetOutboundGroupTags() const = 0;
  virtual std::string GetRuleTag() const = 0;
};

class Router : public Feature {
 public:
  FeatureType Type() const final { return TypeOf<Router>(); }
  // The error "not enough information for making a decision" means that no rule matched.
  // Runs on the caller's io thread; it waits only when a rule needs the target domain
  // resolved or the connection's owning process looked up.
  virtual asio::awaitable<Result<std::shared_ptr<Route>>> PickRoute(std::shared_ptr<Context> ctx) = 0;
  virtual Status AddRule(const common::serial::TypedMessage& config, bool should_append) = 0;
  virtual Status RemoveRule(std::string_view tag) = 0;
  virtual std::vector<std::shared_ptr<Route>> ListRule() = 0;
};

// Knows no rules: picking, adding and removing fail with "not enough information for making
// a decision", so every connection takes the default outbound.
class DefaultRouter final : public Router {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  asio::awaitable<Result<std::shared_ptr<Route>>> PickRoute(std::shared_ptr<Context> ctx) override;
  Status AddRule(const common::serial::TypedMessage& config, bool should_append) override;
  Status RemoveRule(std::string_view tag) override;
  std::vector<std::shared_ptr<Route>> ListRule() override { return {}; }
};

}  // namespace vexlo::features::routing
