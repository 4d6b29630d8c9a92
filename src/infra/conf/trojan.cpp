/*
 * Reads the trojan outbound's settings and turns them into a typed client config. DecodeServers
 * fills `servers` from either layout. Build then takes the single server through OneServer,
 * refuses a non-empty flow, and wraps the address, port, level, email and a password-only account
 * into the message.
 */
#include "infra/conf/trojan.h"

#include "common/net/ip_or_domain.h"
#include "proxy/trojan/config.h"

namespace vexlo::infra::conf {

namespace {

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TrojanServerTarget& out) {
  ObjectReader r(d, v);
  return ReadPasswordServer(r, out)("flow", out.flow).Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TrojanClientConfig& out) {
  return DecodeServers(d, v, out.servers);
}

Result<common::serial::TypedMessage> TrojanClientConfig::Build() const {
  auto one = OneServer({"Trojan", "Trojan (with no Flow, etc.)", "VLESS with Flow & Seed"}, servers);
  if (!one) return one.error();
  const TrojanServerTarget& s = **one;
  // Flow is decoded only to be refused here: any non-empty value fails the whole build.
  if (!s.flow.empty())
    return err("The feature Flow for Trojan has been removed. Please update your config(s) according to release note "
               "and documentation.");
  common::protocol::ServerEndpoint ep;
  ep.address = common::net::NewIPOrDomain(s.address->address);
  ep.port = s.port;
  ep.user = common::protocol::User{s.level, s.email, common::serial::ToTypedMessage(proxy::trojan::Account{s.password})};
  proxy::trojan::ClientConfig c;
  c.server = std::move(ep);
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
