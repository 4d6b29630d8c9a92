/*
 * Registers the account record, then the configuration record with a factory that builds a
 * Handler.
 */
#include "proxy/vmess/outbound/register.h"

#include "common/registry.h"
#include "proxy/vmess/outbound/handler.h"

namespace vexlo::proxy::vmess::outbound {

Status Register() {
  // Returns at once on failure.
  if (auto e = common::serial::RegisterRecord<Account>()) return e;
  return common::RegisterConfig<Config>(
      [](const common::ValueContext& ctx, Config& c) { return common::AsObject(Handler::New(ctx, c)); });
}

}  // namespace vexlo::proxy::vmess::outbound
