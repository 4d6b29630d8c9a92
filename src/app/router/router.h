#pragma once
// The rule-based router: the first rule whose conditions all apply names the outbound (or the
// balancer that picks one). The domain strategy says whether and when the target domain is
// resolved so that IP conditions can apply.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/router/balancing.h"
#include "app/router/condition.h"
#include "app/router/config.h"
#include "app/router/webhook.h"
#include "common/task/blocking_pool.h"
#include "common/value_context.h"
#include "features/dns/client.h"
#include "features/outbound/manager.h"
#include "features/routing/router.h"

namespace vexlo::app::router {

struct Rule {
  std::string tag;
  std::string rule_tag;
  std::shared_ptr<Balancer> balancer;
  ConditionChan condition;
  std::shared_ptr<WebhookNotifier> webhook;
};

class Router final : public features::routing::Router {
 public:
  // Builds balancers and rules; `select` lists outbound tags by selector prefixes, `observatory`
  // gives the observatory when there is one.
  Status Init(const Config& config, std::shared_ptr<features::dns::Client> dns, Selector select,
              ObservatoryRef observatory);
  // Makes the router and wires it once the DNS client and outbound manager exist.
  static Result<std::shared_ptr<Router>> New(const common::ValueContext& ctx, const Config& config);

  Status Start() override { return {}; }
  Status Close() override;
  asio::awaitable<Result<std::shared_ptr<features::routing::Route>>> PickRoute(
      std::shared_ptr<features::routing::Context> ctx) override;
  Status AddRule(const common::serial::TypedMessage& config, bool should_append) override;
  Status RemoveRule(std::string_view tag) override;
  std::vector<std::shared_ptr<features::routing::Route>> ListRule() override;

  Balancer* GetBalancer(const std::string& tag);

 private:
  asio::awaitable<std::shared_ptr<const Rule>> FirstMatch(std::shared_ptr<features::routing::Context> ctx);
  asio::awaitable<bool> apply(const Condition& c, std::shared_ptr<features::routing::Context> ctx);

  DomainStrategy strategy_ = DomainStrategy::AsIs;
  std::shared_ptr<features::dns::Client> dns_;
  std::map<std::string, std::shared_ptr<Balancer>> balancers_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Rule>> rules_;
  std::shared_ptr<common::task::BlockingPool> lookups_;
  std::shared_ptr<std::weak_ptr<features::routing::Observatory>> observatory_ =
      std::make_shared<std::weak_ptr<features::routing::Observatory>>();
};

Status Register();

}  // namespace vexlo::app::router
