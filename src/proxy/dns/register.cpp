/*
 * Registers the DNS Config type with a creator that builds the outbound through Handler::New.
 */
#include "proxy/dns/register.h"

#include "common/registry.h"
#include "proxy/dns/handler.h"

namespace vexlo::proxy::dns {

Status Register() {
  return common::RegisterConfig<Config>(
      [](const common::ValueContext& ctx, Config& c) { return common::AsObject(Handler::New(ctx, c)); });
}

}  // namespace vexlo::proxy::dns
