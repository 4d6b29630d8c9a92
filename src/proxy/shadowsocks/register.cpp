#include "proxy/shadowsocks/register.h"

#include "common/registry.h"
#include "proxy/shadowsocks/client.h"
#include "proxy/shadowsocks_2022/config.h"

namespace vexlo::proxy::shadowsocks {

Status Register() {
  if (auto e = common::serial::RegisterRecord<Account>()) return e;
  if (auto e = common::RegisterConfig<ClientConfig>(
          [](const common::ValueContext& ctx, ClientConfig& c) { return common::AsObject(Client::New(ctx, c)); }))
    return e;
  // The 2022 edition's record is known so that documents naming it read cleanly; its client
  // is not part of this build yet.
  return common::RegisterConfig<shadowsocks_2022::ClientConfig>(
      [](const common::ValueContext&, shadowsocks_2022::ClientConfig&) -> Result<std::shared_ptr<common::Object>> {
        return Error::New("proxy/shadowsocks_2022", "Shadowsocks 2022 is not supported by this build");
      });
}

}  // namespace vexlo::proxy::shadowsocks
