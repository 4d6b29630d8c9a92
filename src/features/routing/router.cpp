#include "features/routing/router.h"

#include "common/errors/sentinels.h"

namespace vexlo::features::routing {

asio::awaitable<Result<std::shared_ptr<Route>>> DefaultRouter::PickRoute(std::shared_ptr<Context>) {
  co_return common::errors::not_enough_information();
}

Status DefaultRouter::AddRule(const common::serial::TypedMessage&, bool) { return common::errors::not_enough_information(); }

Status DefaultRouter::RemoveRule(std::string_view) { return common::errors::not_enough_information(); }

}  // namespace vexlo::features::routing
