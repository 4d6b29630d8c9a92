/*
 * Reads the vmess outbound's settings in either layout and builds a typed outbound config. Build
 * logs a deprecation warning on every call, reduces both layouts to one server with one user,
 * checks the address, decodes the user through TheUser, canonicalises the UUID and maps the
 * security text. CheckTransport is a separate pass that repeats the user lookup and warns when the
 * chosen security leaves the payload readable over a transport with no TLS-like layer. It stays
 * silent on malformed settings, which Build reports.
 */
#include "infra/conf/vmess.h"

#include "common/errors/logging.h"
#include "common/protocol/server_endpoint.h"
#include "common/uuid/uuid.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/outbound/config.h"

namespace vexlo::infra::conf {

namespace {

using common::protocol::SecurityType;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

ObjectReader& ReadUserKeys(ObjectReader& r, VMessUserConfig& u) {
  return r("level", u.level)("email", u.email)("id", u.id)("security", u.security)("experiments", u.experiments);
}

// Converts byte by byte; the unsigned char cast keeps negative char values in the range
// std::tolower accepts.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Matching ignores case, so "AES-128-GCM" gives AES128_GCM. Any other text, including empty and
// "auto", gives AUTO, so a misspelt name silently falls back.
SecurityType SecurityOf(const std::string& text) {
  const std::string s = Lower(text);
  if (s == "aes-128-gcm") return SecurityType::AES128_GCM;
  if (s == "chacha20-poly1305") return SecurityType::CHACHA20_POLY1305;
  if (s == "none") return SecurityType::NONE;
  if (s == "zero") return SecurityType::ZERO;
  return SecurityType::AUTO;
}

// The one user of the nested layout, or the flat layout's keys.
Result<VMessUserConfig> TheUser(const VMessOutboundConfig& c) {
  // In the nested case this indexes [0][0] unchecked: callers must first ensure one server holding
  // one user.
  if (c.address) return c.user;
  const RawJSON& raw = c.vnext[0].users[0];
  Decoder d(raw.doc);
  VMessUserConfig user;
  ObjectReader r(d, raw.value);
  ReadUserKeys(r, user);
  if (auto e = r.Done()) return err("invalid VMess user").Base(e);
  return user;
}

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VMessServerConfig& out) {
  return ObjectReader(d, v)("address", out.address)("port", out.port)("users", out.users).Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VMessOutboundConfig& out) {
  ObjectReader r(d, v);
  r("address", out.address)("port", out.port)("vnext", out.vnext);
  return ReadUserKeys(r, out.user).Done();
}

Result<common::serial::TypedMessage> VMessOutboundConfig::Build() const {
  common::errors::LogWarning(common::ValueContext(), kPackage, "The feature ", "VMess (with no Forward Secrecy, etc.)",
                             " is deprecated, not recommended for using and might be removed. Please migrate to ",
                             "VLESS Encryption", " as soon as possible.");
  std::vector<VMessServerConfig> servers = vnext;
  // As in the flat layout of vless, the empty user entry only passes the count check, and TheUser
  // returns the flat keys without reading it.
  if (address) servers = {VMessServerConfig{address, port, {RawJSON{}}}};
  if (servers.size() != 1)
    return err("VMess settings: \"vnext\" should have one and only one member. Multiple endpoints in \"vnext\" should "
               "use multiple VMess outbounds and routing balancer instead");
  const auto& server = servers[0];
  if (server.users.size() != 1)
    return err("VMess vnext: \"users\" should have one and only one member. Multiple members in \"users\" should use "
               "multiple VMess outbounds and routing balancer instead");
  if (!server.address || (server.address->address.IsDomain() && server.address->address.Domain().empty()))
    return err("VMess vnext: \"address\" is not set");
  VMessOutboundConfig nested = *this;
  // TheUser gets a copy whose vnext is the checked list, so its unchecked indexing stays in
  // bounds.
  nested.vnext = servers;
  auto user = TheUser(nested);
  if (!user) return user.error();
  auto id = common::uuid::ParseString(user->id);
  if (!id) return id.error();

  proxy::vmess::Account account;
  account.id = id->String();
  account.security_settings.type = SecurityOf(user->security);
  // The experiments text is passed through unparsed.
  account.tests_enabled = user->experiments;
  common::protocol::ServerEndpoint ep;
  ep.address = common::net::NewIPOrDomain(server.address->address);
  ep.port = server.port;
  ep.user = common::protocol::User{user->level, user->email, common::serial::ToTypedMessage(std::move(account))};
  proxy::vmess::outbound::Config c;
  c.Receiver = std::move(ep);
  return common::serial::ToTypedMessage(std::move(c));
}

void VMessOutboundConfig::CheckTransport(bool secured) const {
  if (secured) return;
  VMessUserConfig u = user;
  if (!address) {
    // Malformed nested settings are skipped without a warning, since Build rejects them with its
    // own error.
    if (vnext.size() != 1 || vnext[0].users.size() != 1) return;
    auto nested = TheUser(*this);
    if (!nested) return;
    u = *nested;
  }
  const SecurityType s = SecurityOf(u.security);
  // Only NONE and ZERO warn. Unknown texts map to AUTO in SecurityOf and so produce no warning.
  if (s != SecurityType::NONE && s != SecurityType::ZERO) return;
  common::errors::LogWarning(common::ValueContext(), kPackage, "VMess security \"", Lower(u.security),
                             "\" sends the payload unencrypted over a transport without TLS");
}

}  // namespace vexlo::infra::conf
