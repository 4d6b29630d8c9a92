#include "app/dispatcher/default_dispatcher.h"

#include "common/registry.h"
#include "core/instance.h"

namespace vexlo::app::dispatcher {

Result<std::shared_ptr<DefaultDispatcher>> DefaultDispatcher::New(const common::Context& ctx, const Config&) {
  auto d = std::make_shared<DefaultDispatcher>();
  auto err = core::RequireFeatures(ctx, [d](std::shared_ptr<features::outbound::Manager> om,
                                            std::shared_ptr<features::routing::Router> router,
                                            std::shared_ptr<features::policy::Manager> pm) {
    d->ohm_ = std::move(om);
    d->router_ = std::move(router);
    d->policy_ = std::move(pm);
  });
  if (err) return err;
  return d;
}

Status Register() {
  return common::RegisterConfig<Config>([](const common::Context& ctx, Config& config) {
    return common::AsObject(DefaultDispatcher::New(ctx, config));
  });
}

}  // namespace vexlo::app::dispatcher
