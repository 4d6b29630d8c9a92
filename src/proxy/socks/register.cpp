/*
 * Registers the SOCKS server configuration with a creator that builds a Server from the context; a
 * registration error is passed back to the caller.
 */
#include "proxy/socks/register.h"

#include "common/registry.h"
#include "proxy/socks/server.h"

namespace vexlo::proxy::socks {

Status Register() {
  if (auto err = common::RegisterConfig<ServerConfig>(
          [](const common::ValueContext& ctx, ServerConfig& c) { return common::AsObject(Server::New(ctx, c)); }))
    return err;
  return {};
}

}  // namespace vexlo::proxy::socks
