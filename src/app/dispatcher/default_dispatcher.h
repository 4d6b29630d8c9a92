#pragma once
// The default dispatcher. For now it only wires itself to the features it works with; the
// dispatching itself arrives with the in-memory pipes and the sniffers.
#include <memory>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "features/outbound/manager.h"
#include "features/policy/policy.h"
#include "features/routing/dispatcher.h"
#include "features/routing/router.h"

namespace vexlo::app::dispatcher {

struct Config {
  static constexpr std::string_view kTypeName = "fenk.app.dispatcher.Config";
};

class DefaultDispatcher final : public features::routing::Dispatcher {
 public:
  // Makes the dispatcher; it is wired once the outbound manager, router and policy manager
  // exist in the context's instance.
  static Result<std::shared_ptr<DefaultDispatcher>> New(const common::Context& ctx, const Config& config);

  Status Start() override { return {}; }
  Status Close() override { return {}; }

  std::shared_ptr<features::outbound::Manager> outbound_manager() const { return ohm_; }
  std::shared_ptr<features::routing::Router> router() const { return router_; }
  std::shared_ptr<features::policy::Manager> policy() const { return policy_; }

 private:
  std::shared_ptr<features::outbound::Manager> ohm_;
  std::shared_ptr<features::routing::Router> router_;
  std::shared_ptr<features::policy::Manager> policy_;
};

Status Register();

}  // namespace vexlo::app::dispatcher
