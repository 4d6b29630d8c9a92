/*
 * Decodes the SOCKS inbound settings into SocksServerConfig through DecodeValue; Build then maps
 * them onto the socks ServerConfig and wraps the result as a typed message.
 */
#include "infra/conf/socks.h"

#include "common/net/ip_or_domain.h"
#include "proxy/socks/config.h"

namespace vexlo::infra::conf {

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, AccountConfig& out) {
  return ObjectReader(d, v)("user", out.username)("pass", out.password).Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, SocksServerConfig& out) {
  return ObjectReader(d, v)("auth", out.auth_method)("accounts", out.accounts)("udp", out.udp)("ip", out.host)(
             "userLevel", out.user_level)
      .Done();
}

Result<common::serial::TypedMessage> SocksServerConfig::Build() const {
  proxy::socks::ServerConfig c;
  // Only the exact text "password" selects password mode; case matters, and an empty or missing
  // "auth" means no authentication.
  c.auth_type = auth_method == "password" ? proxy::socks::AuthType::PASSWORD : proxy::socks::AuthType::NO_AUTH;
  // Accounts are keyed by user name, so a repeated name keeps the password given last.
  for (const auto& a : accounts) c.accounts[a.username] = a.password;
  c.udp_enabled = udp;
  // Without "ip" the address field keeps its default.
  if (host) c.address = common::net::NewIPOrDomain(host->address);
  c.user_level = user_level;
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
