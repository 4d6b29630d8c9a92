/*
 * Registers the Shadowsocks account record and a creator that builds a Client from a ClientConfig.
 */
#include "proxy/shadowsocks/register.h"

#include "common/registry.h"
#include "proxy/shadowsocks/client.h"

namespace vexlo::proxy::shadowsocks {

Status Register() {
  // Any failure here returns before the config creator is registered.
  if (auto e = common::serial::RegisterRecord<Account>()) return e;
  return common::RegisterConfig<ClientConfig>(
      [](const common::ValueContext& ctx, ClientConfig& c) { return common::AsObject(Client::New(ctx, c)); });
}

}  // namespace vexlo::proxy::shadowsocks
