#include "proxy/socks/register.h"

#include "common/registry.h"
#include "infra/conf/loader.h"
#include "infra/conf/socks.h"
#include "proxy/socks/server.h"

namespace vexlo::proxy::socks {

Status Register() {
  if (auto err = common::RegisterConfig<ServerConfig>(
          [](const common::Context& ctx, ServerConfig& c) { return common::AsObject(Server::New(ctx, c)); }))
    return err;
  for (const char* name : {"socks", "mixed"})
    if (auto err = infra::conf::RegisterInboundSettings<infra::conf::SocksServerConfig>(name)) return err;
  return {};
}

}  // namespace vexlo::proxy::socks
