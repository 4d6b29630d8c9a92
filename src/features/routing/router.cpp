#include "features/routing/router.h"

#include "common/errors/sentinels.h"

namespace vexlo::features::routing {

Result<std::shared_ptr<Route>> DefaultRouter::PickRoute(const std::shared_ptr<Context>&) {
  return common::errors::not_enough_information();
}

Status DefaultRouter::AddRule(const common::serial::TypedMessage&, bool) { return common::errors::not_enough_information(); }

Status DefaultRouter::RemoveRule(std::string_view) { return common::errors::not_enough_information(); }

}  // namespace vexlo::features::routing
