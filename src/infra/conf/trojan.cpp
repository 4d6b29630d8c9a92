#include "infra/conf/trojan.h"

#include "common/errors/logging.h"
#include "common/net/ip_or_domain.h"
#include "proxy/trojan/config.h"

namespace vexlo::infra::conf {

namespace {

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TrojanServerTarget& out) {
  return ObjectReader(d, v)("address", out.address)("port", out.port)("level", out.level)("email", out.email)(
             "password", out.password)("flow", out.flow)
      .Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TrojanClientConfig& out) {
  ObjectReader r(d, v);
  if (r.Find("address")) {
    out.servers.emplace_back();
    return DecodeValue(d, v, out.servers.back());
  }
  return r("servers", out.servers).Done();
}

Result<common::serial::TypedMessage> TrojanClientConfig::Build() const {
  common::errors::LogWarning(common::ValueContext(), kPackage, "The feature ", "Trojan (with no Flow, etc.)",
                             " is deprecated, not recommended for using and might be removed. Please migrate to ",
                             "VLESS with Flow & Seed", " as soon as possible.");
  if (servers.size() != 1)
    return err(
        "Trojan settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" should "
        "use multiple Trojan outbounds and routing balancer instead");
  const TrojanServerTarget& s = servers[0];
  if (!s.address) return err("Trojan server address is not set.");
  if (s.port == 0) return err("Invalid Trojan port.");
  if (s.password.empty()) return err("Trojan password is not specified.");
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
