/*
 * Registers the Shadowsocks 2022 client configuration record with a creator that builds an
 * Outbound from the context and config and wraps it as an object.
 */
#include "proxy/shadowsocks_2022/register.h"

#include "common/registry.h"
#include "proxy/shadowsocks_2022/outbound.h"

namespace vexlo::proxy::shadowsocks_2022 {

Status Register() {
  return common::RegisterConfig<ClientConfig>(
      [](const common::ValueContext& ctx, ClientConfig& c) { return common::AsObject(Outbound::New(ctx, c)); });
}

}  // namespace vexlo::proxy::shadowsocks_2022
