#include "proxy/blackhole/register.h"

#include "common/registry.h"
#include "infra/conf/blackhole.h"
#include "infra/conf/loader.h"
#include "proxy/blackhole/handler.h"

namespace vexlo::proxy::blackhole {

Status Register() {
  for (auto err : {common::serial::RegisterRecord<NoneResponse>(), common::serial::RegisterRecord<HTTPResponse>()})
    if (err) return err;
  if (auto err = common::RegisterConfig<Config>(
          [](const common::Context& ctx, Config& c) { return common::AsObject(Handler::New(ctx, c)); }))
    return err;
  for (const char* name : {"blackhole", "block"})
    if (auto err = infra::conf::RegisterOutboundSettings<infra::conf::BlackholeConfig>(name)) return err;
  return {};
}

}  // namespace vexlo::proxy::blackhole
