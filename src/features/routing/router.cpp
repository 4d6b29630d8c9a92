/*
 * Implements the default router. It never picks a route and refuses every rule change, each time
 * with the not-enough-information error.
 */
#include "features/routing/router.h"

#include "common/errors/sentinels.h"

namespace vexlo::features::routing {

asio::awaitable<Result<std::shared_ptr<Route>>> DefaultRouter::PickRoute(std::shared_ptr<Context>) {
  co_return common::errors::NotEnoughInformation();
}

Status DefaultRouter::AddRule(const common::serial::TypedMessage&, bool) { return common::errors::NotEnoughInformation(); }

Status DefaultRouter::RemoveRule(std::string_view) { return common::errors::NotEnoughInformation(); }

}  // namespace vexlo::features::routing
