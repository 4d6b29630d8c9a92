/*
 * Registers ServerConfig with a creator that builds a Server without a policy manager. It then
 * asks RequireFeatures to supply the manager later through set_policy. If that request fails, the
 * creator fails with the error instead of returning the server.
 */
#include "proxy/http/register.h"

#include "common/registry.h"
#include "core/instance.h"
#include "proxy/http/server.h"

namespace vexlo::proxy::http {

Status Register() {
  if (auto err = common::RegisterConfig<ServerConfig>([](const common::ValueContext& ctx, ServerConfig& c)
                                                          -> Result<std::shared_ptr<common::Object>> {
        // The record is copied into a shared const config, so the server does not depend on the
        // lifetime of `c`.
        auto s = std::make_shared<Server>(std::make_shared<const ServerConfig>(c), nullptr);
        if (auto err = core::RequireFeatures(ctx, [s](std::shared_ptr<features::policy::Manager> pm) { s->set_policy(pm); }))
          return err;
        return std::shared_ptr<common::Object>(s);
      }))
    return err;
  return {};
}

}  // namespace vexlo::proxy::http
