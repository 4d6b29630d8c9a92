#include "proxy/freedom/register.h"

#include "common/registry.h"
#include "infra/conf/freedom.h"
#include "infra/conf/loader.h"
#include "proxy/freedom/handler.h"

namespace vexlo::proxy::freedom {

Status Register() {
  if (auto err = common::RegisterConfig<Config>(
          [](const common::Context& ctx, Config& c) { return common::AsObject(Handler::New(ctx, c)); }))
    return err;
  for (const char* name : {"freedom", "direct"})
    if (auto err = infra::conf::RegisterOutboundSettings<infra::conf::FreedomConfig>(name)) return err;
  return {};
}

}  // namespace vexlo::proxy::freedom
