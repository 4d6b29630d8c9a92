/*
 * Decodes the "http" inbound settings and builds proxy::http::ServerConfig from them.
 */
#include "infra/conf/http.h"

#include "proxy/http/config.h"

namespace vexlo::infra::conf {

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, HTTPServerConfig& out) {
  return ObjectReader(d, v)("accounts", out.accounts)("allowTransparent", out.allow_transparent)(
             "userLevel", out.user_level)
      .Done();
}

Result<common::serial::TypedMessage> HTTPServerConfig::Build() const {
  proxy::http::ServerConfig c;
  // Accounts become a username-to-password map. If a username appears twice, the last entry's
  // password wins.
  for (const auto& a : accounts) c.accounts[a.username] = a.password;
  c.allow_transparent = allow_transparent;
  c.user_level = user_level;
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
