/*
 * Registers Config with a creator that builds the freedom Handler through Handler::New and hands
 * it back as a generic object.
 */
#include "proxy/freedom/register.h"

#include "common/registry.h"
#include "proxy/freedom/handler.h"

namespace vexlo::proxy::freedom {

Status Register() {
  return common::RegisterConfig<Config>(
      [](const common::ValueContext& ctx, Config& c) { return common::AsObject(Handler::New(ctx, c)); });
}

}  // namespace vexlo::proxy::freedom
