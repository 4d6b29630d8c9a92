/*
 * Decodes the "shadowsocks" outbound settings and builds one of two client configs. Each server
 * gets its password fields from ReadPasswordServer, plus the method and the UDP-over-TCP options.
 * Build takes the one server that OneServer returns and looks at its method. The three 2022-blake3
 * names, compared with case mattering, build a Shadowsocks 2022 client that uses the password as
 * its key. Any other name goes through a case-insensitive alias table to an AEAD cipher. Level and
 * email reach only the AEAD client, and the uot fields only the 2022 client.
 */
#include "infra/conf/shadowsocks.h"

#include "common/net/ip_or_domain.h"
#include "proxy/shadowsocks/config.h"
#include "proxy/shadowsocks_2022/config.h"

namespace vexlo::infra::conf {

namespace {

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

using proxy::shadowsocks::CipherType;

// Several spellings map to each cipher, and matching ignores case, e.g. "AES-128-GCM" and
// "aead_aes_128_gcm" both give AES_128_GCM. A name not in the table gives nullopt.
std::optional<CipherType> CipherFromName(std::string_view method) {
  static constexpr std::pair<std::string_view, CipherType> kNames[] = {
      {"aes-128-gcm", CipherType::AES_128_GCM},
      {"aead_aes_128_gcm", CipherType::AES_128_GCM},
      {"aes-256-gcm", CipherType::AES_256_GCM},
      {"aead_aes_256_gcm", CipherType::AES_256_GCM},
      {"chacha20-poly1305", CipherType::CHACHA20_POLY1305},
      {"aead_chacha20_poly1305", CipherType::CHACHA20_POLY1305},
      {"chacha20-ietf-poly1305", CipherType::CHACHA20_POLY1305},
      {"xchacha20-poly1305", CipherType::XCHACHA20_POLY1305},
      {"aead_xchacha20_poly1305", CipherType::XCHACHA20_POLY1305},
      {"xchacha20-ietf-poly1305", CipherType::XCHACHA20_POLY1305},
      {"none", CipherType::NONE},
      {"plain", CipherType::NONE},
  };
  std::string key = ToLower(method);
  for (const auto& [name, type] : kNames)
    if (key == name) return type;
  return std::nullopt;
}

// This is an exact match, so an upper-case 2022 name falls through to the alias table and fails
// there as an unknown cipher.
bool Is2022Method(std::string_view m) {
  return m == "2022-blake3-aes-128-gcm" || m == "2022-blake3-aes-256-gcm" || m == "2022-blake3-chacha20-poly1305";
}

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, ShadowsocksServerTarget& out) {
  ObjectReader r(d, v);
  return ReadPasswordServer(r, out)("method", out.method)("uot", out.uot)("uotVersion", out.uot_version).Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, ShadowsocksClientConfig& out) {
  return DecodeServers(d, v, out.servers);
}

Result<common::serial::TypedMessage> ShadowsocksClientConfig::Build() const {
  auto one = OneServer({"Shadowsocks", "Shadowsocks (with no Forward Secrecy, etc.)", "VLESS Encryption"}, servers);
  if (!one) return one.error();
  const ShadowsocksServerTarget& s = **one;
  common::net::IPOrDomain address = common::net::NewIPOrDomain(s.address->address);
  // The 2022 branch leaves out level and email.
  if (Is2022Method(s.method)) {
    proxy::shadowsocks_2022::ClientConfig c;
    c.address = std::move(address);
    c.port = s.port;
    c.method = s.method;
    c.key = s.password;
    c.udp_over_tcp = s.uot;
    c.udp_over_tcp_version = s.uot_version;
    return common::serial::ToTypedMessage(std::move(c));
  }
  auto type = CipherFromName(s.method);
  // An unknown method fails with the name exactly as written.
  if (!type) return err("unknown cipher method: " + s.method);
  proxy::shadowsocks::ClientConfig c;
  c.has_server = true;
  c.server.address = std::move(address);
  c.server.port = s.port;
  c.server.level = s.level;
  c.server.email = s.email;
  c.server.account.password = s.password;
  c.server.account.cipher_type = *type;
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
