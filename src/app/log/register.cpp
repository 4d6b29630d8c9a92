/*
 * Enters the log Config type with a creator that builds the log feature from the context and the
 * config.
 */
#include "app/log/register.h"

#include "app/log/log.h"
#include "common/registry.h"

namespace vexlo::app::log {

Status Register() {
  return common::RegisterConfig<Config>([](const common::ValueContext& ctx, Config& config) {
    return common::AsObject(Instance::New(ctx, config));
  });
}

}  // namespace vexlo::app::log
