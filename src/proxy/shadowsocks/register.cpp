#include "proxy/shadowsocks/register.h"

#include "common/registry.h"
#include "proxy/shadowsocks/client.h"

namespace vexlo::proxy::shadowsocks {

Status Register() {
  return common::RegisterConfig<ClientConfig>(
      [](const common::ValueContext& ctx, ClientConfig& c) { return common::AsObject(Client::New(ctx, c)); });
}

}  // namespace vexlo::proxy::shadowsocks
