/*
 * Reads the vless outbound's settings in either layout and builds a typed outbound config.
 * Decoding reads the flat server keys, the flat user keys and "vnext" together, and Build decides
 * the layout by whether "address" is present. Both layouts reduce to one server with one user. A
 * flat user's reverse settings are checked, and a nested user is decoded from its raw object with
 * the same key reader. BuildAccount then validates the account before address, port and user are
 * wrapped into the message.
 */
#include "infra/conf/vless.h"

#include "common/protocol/server_endpoint.h"
#include "common/uuid/uuid.h"
#include "infra/conf/extensions.h"
#include "proxy/vless/account.h"
#include "proxy/vless/outbound/config.h"

namespace vexlo::infra::conf {

namespace {

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// Shared by the flat decode and the nested user decode, so both layouts accept exactly the same
// user keys. The reader is returned so callers can chain more keys or call Done.
ObjectReader& ReadUserKeys(ObjectReader& r, VLessUserConfig& u) {
  auto& a = u.account;
  return r("level", u.level)("email", u.email)("id", a.id)("flow", a.flow)("encryption", a.encryption)(
      "xorMode", a.xor_mode)("seconds", a.seconds)("padding", a.padding)("testpre", a.testpre)("testseed", a.testseed);
}

// The account from the user keys: ID in canonical form, flow, encryption and padding checked.
Result<proxy::vless::Account> BuildAccount(const VLessUserConfig& u) {
  // Works on a copy. The id is replaced by the canonical string of the parsed UUID, so differently
  // written forms of one UUID give the same stored id; a parse failure is returned as is.
  proxy::vless::Account a = u.account;
  auto id = common::uuid::ParseString(a.id);
  if (!id) return id.error();
  a.id = id->String();

  if (!a.flow.empty() && a.flow != proxy::vless::kFlowVision && a.flow != proxy::vless::kFlowVisionUDP443)
    return err("VLESS users: \"flow\" doesn't support \"" + a.flow + "\" in this version");

  if (a.encryption.empty()) return err("VLESS users: please add/set \"encryption\":\"none\" for every user");
  if (a.encryption != "none") {
    // The substr takes the text before the first dot, or the whole text when there is none. For
    // example, "mlkem768x25519plus.native.0rtt" gives "mlkem768x25519plus" and so gets the
    // specific message rather than the generic one.
    if (a.encryption.substr(0, a.encryption.find('.')) == "mlkem768x25519plus")
      return err("VLESS users: \"encryption\": mlkem768x25519plus is not supported by this build");
    return err("VLESS users: unsupported \"encryption\": " + a.encryption);
  }
  // Fewer than four padding parameters mean the defaults; a zero would leave a random range
  // empty.
  if (a.testseed.size() < 4) a.testseed.clear();
  // Only the first four entries are checked. For example, {900,500,900,256} passes and {1,0,2,3}
  // fails, while a list of three was already cleared above and skips the loop.
  for (size_t i = 0; i < a.testseed.size() && i < 4; ++i)
    if (a.testseed[i] == 0) return err("VLESS users: \"testseed\" entries can't be 0");
  // A nested user never has reverse set, because its keys are read by ReadUserKeys alone.
  if (u.reverse) a.reverse = proxy::vless::Reverse{u.reverse->tag};
  return a;
}

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VLessReverseConfig& out) {
  return ObjectReader(d, v)("tag", out.tag)("sniffing", out.sniffing).Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VLessServerConfig& out) {
  return ObjectReader(d, v)("address", out.address)("port", out.port)("users", out.users).Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VLessOutboundConfig& out) {
  ObjectReader r(d, v);
  // Every key of both layouts is read here; Build picks the layout afterwards.
  r("address", out.address)("port", out.port)("vnext", out.vnext)("seed", out.user.seed)("reverse", out.user.reverse);
  return ReadUserKeys(r, out.user).Done();
}

Result<common::serial::TypedMessage> VLessOutboundConfig::Build() const {
  VLessUserConfig user = this->user;
  std::vector<VLessServerConfig> servers = vnext;
  bool flat = address.has_value();
  // In the flat layout "vnext" is ignored. The single empty user entry only satisfies the
  // users-count check below and is never decoded, because the flat branch uses this->user.
  if (flat) servers = {VLessServerConfig{address, port, {RawJSON{}}}};
  if (servers.size() != 1)
    return err("VLESS settings: \"vnext\" should have one and only one member. Multiple endpoints in \"vnext\" should "
               "use multiple VLESS outbounds and routing balancer instead");
  const auto& server = servers[0];
  // A missing address and a domain with empty text both count as unset.
  if (!server.address || (server.address->address.IsDomain() && server.address->address.Domain().empty()))
    return err("VLESS vnext: \"address\" is not set");
  if (server.users.size() != 1)
    return err("VLESS vnext: \"users\" should have one and only one member. Multiple members in \"users\" should use "
               "multiple VLESS outbounds and routing balancer instead");

  if (flat) {
    if (user.reverse) {
      if (user.reverse->tag.empty()) return err("VLESS reverse: \"tag\" can't be empty");
      if (user.reverse->sniffing) {
        auto& build = Extensions().sniffing;
        // Sniffing is validated through the registered extension builder; with no builder
        // registered it counts as invalid.
        if (!build || !build(*user.reverse->sniffing)) return err("VLESS reverse: invalid \"sniffing\" config");
      }
    }
  } else {
    const RawJSON& raw = server.users[0];
    Decoder d(raw.doc);
    // Reset so that flat user keys written beside "vnext" do not carry over into the nested user.
    user = VLessUserConfig{};
    ObjectReader r(d, raw.value);
    ReadUserKeys(r, user);
    if (auto e = r.Done()) return err("VLESS users: invalid user").Base(e);
    // Reverse settings are accepted only in the flat layout.
    if (r.Find("reverse")) return err("VLESS users: please use simplified outbound's config style to use \"reverse\"");
  }

  auto account = BuildAccount(user);
  if (!account) return account.error();
  common::protocol::ServerEndpoint ep;
  ep.address = common::net::NewIPOrDomain(server.address->address);
  ep.port = server.port;
  ep.user = common::protocol::User{user.level, user.email, common::serial::ToTypedMessage(std::move(*account))};
  proxy::vless::outbound::Config c;
  c.vnext = std::move(ep);
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
