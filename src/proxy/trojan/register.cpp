/*
 * Registers the Trojan account record type, then a creator that builds a Client from ClientConfig;
 * if record registration fails, the config is not registered.
 */
#include "proxy/trojan/register.h"

#include "common/registry.h"
#include "proxy/trojan/client.h"

namespace vexlo::proxy::trojan {

Status Register() {
  if (auto e = common::serial::RegisterRecord<Account>()) return e;
  return common::RegisterConfig<ClientConfig>(
      [](const common::ValueContext& ctx, ClientConfig& c) { return common::AsObject(Client::New(ctx, c)); });
}

}  // namespace vexlo::proxy::trojan
