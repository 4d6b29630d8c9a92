/*
 * Implements the Encrypted Client Hello wire formats: it parses and writes ECHConfigList and
 * server key sets, picks a configuration the client can use, builds the HPKE info and the
 * acceptance confirmation, and converts an inner ClientHello to and from its
 * EncodedClientHelloInner. Parsing reads through WireReader and checks ok() or done() after a run
 * of reads instead of after each one. Writing goes through WireWriter, where Open reserves a
 * length prefix and Close fills it in. ParseContents is shared by the list parser and the
 * server-key parser, so both accept the same configurations.
 */
#include "transport/internet/tls/ech.h"

#include <algorithm>

#include "common/crypto/hpke.h"
#include "transport/internet/tls/key_schedule.h"

namespace vexlo::transport::internet::tls {

namespace hpke = common::crypto::hpke;

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";

Error err(std::string msg) { return Error::New(kPkg, "tls: " + std::move(msg)); }

// Parses the contents of one configuration of our version.
bool ParseContents(std::span<const uint8_t> contents, EchConfig& c) {
  WireReader r(contents);
  c.config_id = r.u8();
  c.kem_id = r.u16();
  c.public_key = r.vec16();
  WireReader suites(r.vec16());
  // The suites vector must be non-empty and a whole number of 4-byte (KDF, AEAD) pairs; for
  // example, 8 bytes give two suites.
  if (!r.ok() || c.public_key.empty() || suites.left() < 4 || suites.left() % 4 != 0) return false;
  while (suites.ok() && !suites.empty()) {
    uint16_t kdf = suites.u16();
    uint16_t aead = suites.u16();
    c.cipher_suites.emplace_back(kdf, aead);
  }
  c.maximum_name_length = r.u8();
  auto name = r.vec8();
  if (!r.ok() || name.empty()) return false;
  c.public_name.assign(name.begin(), name.end());
  WireReader exts(r.vec16());
  // done() requires the contents to end right after the extensions vector, so any trailing byte
  // fails the configuration.
  if (!r.done()) return false;
  while (exts.ok() && !exts.empty()) {
    uint16_t type = exts.u16();
    exts.vec16();
    // A set high bit marks an extension as mandatory. The configuration is flagged instead of
    // rejected, and SelectEchConfig then skips it.
    if (type & 0x8000) c.unknown_mandatory_extension = true;  // we know no extension
  }
  return exts.ok();
}

}  // namespace

Result<std::vector<EchConfig>> ParseEchConfigList(std::span<const uint8_t> list) {
  WireReader r(list);
  // The list is a single u16-prefixed vector with nothing after it, and an empty body is rejected.
  WireReader body(r.vec16());
  if (!r.done() || body.empty()) return err("malformed ECHConfigList");
  std::vector<EchConfig> out;
  while (body.ok() && !body.empty()) {
    size_t before = body.left();
    uint16_t version = body.u16();
    auto contents = body.vec16();
    // A truncated entry leaves body failed, and the check after the loop reports it as malformed.
    if (!body.ok()) break;
    // Entries of other versions and entries past kMaxEchConfigs are still framed, so a broken one
    // still fails the whole list; they are just not parsed.
    if (version != kEchConfigVersion) continue;
    if (out.size() >= kMaxEchConfigs) continue;
    EchConfig c;
    // raw reaches back over the 2-byte version and 2-byte length. before - body.left() is the full
    // entry size, 4 plus the contents length. All spans point into `list` and are valid only while
    // it is.
    c.raw = std::span<const uint8_t>(contents.data() - 4, before - body.left());
    if (!ParseContents(contents, c)) return err("malformed ECHConfigList");
    out.push_back(std::move(c));
  }
  if (!body.ok()) return err("malformed ECHConfigList");
  return out;
}

Result<EchChoice> SelectEchConfig(std::span<const uint8_t> list) {
  auto configs = ParseEchConfigList(list);
  if (!configs) return configs.error();
  for (auto& c : *configs) {
    // Configurations are tried in list order, and their suites in each configuration's own order.
    // The first supported pair wins.
    if (c.kem_id != hpke::kKemX25519HkdfSha256 || c.public_key.size() != 32 || c.unknown_mandatory_extension) continue;
    for (auto [kdf, aead] : c.cipher_suites)
      if (hpke::Supported(kdf, aead)) return EchChoice{std::move(c), kdf, aead};
  }
  return err("no supported ECH configurations");
}

Bytes EchHpkeInfo(std::span<const uint8_t> config_raw) {
  // The explicit length keeps the trailing zero byte in the view.
  static constexpr std::string_view kLabel{"tls ech\0", 8};
  Bytes info(kLabel.begin(), kLabel.end());
  info.insert(info.end(), config_raw.begin(), config_raw.end());
  return info;
}

Bytes MarshalEchConfig(uint8_t config_id, std::span<const uint8_t> public_key, std::string_view public_name,
                       uint8_t maximum_name_length, std::span<const std::pair<uint16_t, uint16_t>> suites) {
  Bytes out;
  WireWriter w(out);
  w.u16(kEchConfigVersion);
  auto contents = w.Open(2);
  w.u8(config_id);
  w.u16(hpke::kKemX25519HkdfSha256);
  auto pk = w.Open(2);
  w.bytes(public_key);
  w.Close(pk);
  auto s = w.Open(2);
  for (auto [kdf, aead] : suites) w.u16(kdf), w.u16(aead);
  w.Close(s);
  w.u8(maximum_name_length);
  auto name = w.Open(1);
  w.text(public_name);
  w.Close(name);
  // An empty extensions vector.
  w.u16(0);  // extensions
  w.Close(contents);
  return out;
}

Bytes MarshalEchConfigList(std::span<const Bytes> configs) {
  Bytes out;
  WireWriter w(out);
  auto l = w.Open(2);
  for (const auto& c : configs) w.bytes(c);
  w.Close(l);
  return out;
}

Result<std::vector<EchServerKey>> ParseEchServerKeys(std::span<const uint8_t> data) {
  WireReader r(data);
  std::vector<EchServerKey> out;
  // The loop stops after kMaxEchConfigs keys. Any data left after that fails the r.done() check
  // below.
  while (r.ok() && !r.empty() && out.size() < kMaxEchConfigs) {
    auto sk = r.vec16();
    auto config = r.vec16();
    if (!r.ok()) break;
    EchConfig c;
    WireReader cr(config);
    uint16_t version = cr.u16();
    auto contents = cr.vec16();
    // The configuration must be exactly one ECHConfig of our version, and the private key must be
    // 32 bytes.
    if (!cr.done() || version != kEchConfigVersion || !ParseContents(contents, c) || sk.size() != 32)
      return err("invalid ECH server key");
    out.push_back({Bytes(sk.begin(), sk.end()), Bytes(config.begin(), config.end())});
  }
  // Empty input or a trailing partial entry fails.
  if (!r.done() || out.empty()) return err("invalid ECH server key");
  return out;
}

Bytes MarshalEchServerKeys(std::span<const EchServerKey> keys) {
  Bytes out;
  WireWriter w(out);
  for (const auto& k : keys) {
    auto a = w.Open(2);
    w.bytes(k.private_key);
    w.Close(a);
    auto b = w.Open(2);
    w.bytes(k.config);
    w.Close(b);
  }
  return out;
}

std::array<uint8_t, kEchConfirmationSize> EchConfirmation(common::crypto::HashKind h, std::span<const uint8_t> inner_random,
                                                          std::string_view label, const common::crypto::Digest& transcript) {
  // Empty salt, with the inner random as the input keying material.
  auto prk = common::crypto::HkdfExtract(h, {}, inner_random);
  Secret s = ExpandLabel(h, prk.span(), label, transcript.span(), kEchConfirmationSize);
  std::array<uint8_t, kEchConfirmationSize> out;
  std::copy_n(s.bytes.begin(), kEchConfirmationSize, out.begin());
  return out;
}

void EncodeInnerHello(std::span<const uint8_t> inner_msg, size_t server_name_length, uint8_t maximum_name_length, Bytes& out) {
  // Body: version (2), random (32), session id (1 + n), the rest.
  auto body = inner_msg.subspan(4);
  size_t sid_len = body[34];
  out.clear();
  out.reserve(body.size() + maximum_name_length + 41);
  out.insert(out.end(), body.begin(), body.begin() + 34);
  // The encoding carries an empty session id; DecodeInnerHello puts the outer hello's id back.
  out.push_back(0);
  out.insert(out.end(), body.begin() + 35 + static_cast<ptrdiff_t>(sid_len), body.end());
  // With a server name, padding fills up to maximum_name_length; without one, it is
  // maximum_name_length + 9.
  size_t pad = server_name_length ? (maximum_name_length > server_name_length ? maximum_name_length - server_name_length : 0)
                                  : size_t{maximum_name_length} + 9;
  // Rounds the total up to a multiple of 32. For example, size 200 with pad 10 gives 209 % 32 =
  // 17, so 14 is added: pad 24, total 224. A total already at a multiple gains nothing.
  pad += 31 - ((out.size() + pad - 1) % 32);
  out.resize(out.size() + pad, 0);
}

Result<Bytes> DecodeInnerHello(std::span<const uint8_t> encoded, std::span<const uint8_t> outer_session_id) {
  WireReader r(encoded);
  r.u16();
  r.bytes(32);
  auto sid = r.vec8();
  r.vec16();  // cipher suites
  r.vec8();   // compression methods
  r.vec16();  // extensions
  if (!r.ok() || !sid.empty()) return err("malformed EncodedClientHelloInner");
  // `used` counts the bytes of the parsed hello; everything after them is padding and must be
  // zero.
  size_t used = encoded.size() - r.left();
  if (std::any_of(encoded.begin() + static_cast<ptrdiff_t>(used), encoded.end(), [](uint8_t b) { return b != 0; }))
    return err("malformed EncodedClientHelloInner padding");
  Bytes msg;
  WireWriter w(msg);
  // Handshake type 1 with a 3-byte body length.
  w.u8(1);
  auto b = w.Open(3);
  w.bytes(encoded.first(34));
  auto s = w.Open(1);
  w.bytes(outer_session_id);
  w.Close(s);
  // Skips the empty session id byte at offset 34 and copies the cipher suites through the
  // extensions, dropping the padding.
  w.bytes(encoded.subspan(35, used - 35));
  w.Close(b);
  return msg;
}

}  // namespace vexlo::transport::internet::tls
