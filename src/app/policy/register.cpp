/*
 * Registers the policy records and a creator that makes the policy feature from its config,
 * ignoring the context.
 */
#include "app/policy/register.h"

#include "app/policy/manager.h"
#include "common/registry.h"

namespace vexlo::app::policy {

Status Register() {
  // The first failing record registration stops the function before the creator is entered.
  for (auto err : {common::serial::RegisterRecord<Second>(), common::serial::RegisterRecord<Policy>(),
                   common::serial::RegisterRecord<SystemPolicy>()})
    if (err) return err;
  return common::RegisterConfig<Config>([](const common::ValueContext&, Config& config) -> Result<std::shared_ptr<common::Object>> {
    return std::shared_ptr<common::Object>(std::make_shared<Instance>(config));
  });
}

}  // namespace vexlo::app::policy
