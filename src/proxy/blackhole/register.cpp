/*
 * Registers the two response records, returning the first error, then the Config factory that
 * builds a Handler through Handler::New.
 */
#include "proxy/blackhole/register.h"

#include "common/registry.h"
#include "proxy/blackhole/handler.h"

namespace vexlo::proxy::blackhole {

Status Register() {
  for (auto err : {common::serial::RegisterRecord<NoneResponse>(), common::serial::RegisterRecord<HTTPResponse>()})
    if (err) return err;
  return common::RegisterConfig<Config>(
      [](const common::ValueContext& ctx, Config& c) { return common::AsObject(Handler::New(ctx, c)); });
}

}  // namespace vexlo::proxy::blackhole
