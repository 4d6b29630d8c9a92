/*
 * Parses the handshake messages a TLS client receives, checks record headers and maps handshake
 * errors to alert codes. Each parser skips the 4-byte message header and reads fields through
 * WireReader, checking its state with ok() or done() after a run of reads rather than after each
 * one. Results hold spans into the input. Extension blocks go through ForEachExtension, which
 * rejects repeated types and requires each handler to consume its whole body. AlertFor picks an
 * alert by searching the error text, so it depends on the wording of errors made here and
 * elsewhere.
 */
#include "transport/internet/tls/handshake_messages.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "transport/internet/tls/profile.h"

namespace vexlo::transport::internet::tls {

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";
constexpr size_t kMaxPlain = 16384;
// A plaintext record holds at most 2^14 bytes; an encrypted one may carry 256 more, 16640 in all.
constexpr size_t kMaxCipher = kMaxPlain + 256;
constexpr size_t kMaxCertificates = 16;

Error err(std::string msg) { return Error::New(kPkg, "tls: " + std::move(msg)); }

// Calls on(type, body) for each extension of a block; a type seen twice fails.
template <class F>
Status ForEachExtension(std::span<const uint8_t> block, std::string_view where, F on) {
  WireReader e(block);
  std::vector<uint16_t> seen;
  while (e.ok() && !e.empty()) {
    uint16_t type = e.u16();
    WireReader b(e.vec16());
    // A type or length running past the block stops the walk; the check after the loop reports it.
    if (!e.ok()) break;
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return err("duplicate extension in " + std::string(where));
    seen.push_back(type);
    // An error from the handler stops the walk with that error.
    if (auto x = on(type, b)) return x;
    // The handler must consume the whole body: a 3-byte supported_versions body, of which u16
    // reads 2, fails here.
    if (!b.done()) return err("malformed " + std::string(where) + " extension " + std::to_string(type));
  }
  if (!e.ok()) return err("malformed " + std::string(where));
  return {};
}

// One protocol from an ALPN extension body of a server (exactly one entry).
Status ReadSelectedAlpn(WireReader& b, std::string& out) {
  // Server form: a 16-bit list holding exactly one protocol name with an 8-bit length; an empty
  // name or leftover bytes fail.
  WireReader l(b.vec16());
  auto proto = l.vec8();
  if (!l.done() || proto.empty()) return err("malformed ALPN extension");
  out.assign(proto.begin(), proto.end());
  return {};
}

}  // namespace

// A random shorter than 32 bytes never matches.
bool ServerHelloMsg::HelloRetry() const { return random.size() == 32 && std::memcmp(random.data(), kHrrRandom, 32) == 0; }

bool ServerHelloMsg::DowngradeSentinel() const {
  // Bytes 24 to 30 must spell "DOWNGRD" and byte 31 must be 0 or 1.
  return random.size() == 32 && std::memcmp(random.data() + 24, "DOWNGRD", 7) == 0 && random[31] <= 1;
}

Result<ServerHelloMsg> ParseServerHello(std::span<const uint8_t> msg) {
  ServerHelloMsg m;
  // Skips type and length; a message under 4 bytes gives an empty reader, which the final check
  // rejects.
  WireReader r(msg.subspan(std::min<size_t>(4, msg.size())));
  m.legacy_version = r.u16();
  m.random = r.bytes(32);
  m.session_id = r.vec8();
  m.cipher_suite = r.u16();
  m.compression = r.u8();
  // Extensions are optional: a hello ending after the compression byte has none.
  if (r.ok() && !r.empty()) {
    auto block = r.vec16();
    // The extension block must be the last thing in the message.
    if (!r.done()) return err("malformed ServerHello");
    auto e = ForEachExtension(block, "ServerHello", [&](uint16_t type, WireReader& b) -> Status {
      switch (type) {
        case ext::kSupportedVersions: m.supported_version = b.u16(); break;
        case ext::kKeyShare:
          m.has_key_share = true;
          m.selected_group = b.u16();
          // The key is read only when bytes remain after the group, so a body holding just the
          // group is accepted.
          if (!b.empty()) m.key_share = b.vec16();
          break;
        case ext::kCookie:
          m.cookie = b.vec16();
          // An empty cookie fails the body, which ForEachExtension reports as malformed.
          if (m.cookie.empty()) b.fail();
          break;
        case ext::kExtendedMasterSecret: m.extended_master_secret = true; break;
        case ext::kRenegotiationInfo:
          m.has_renegotiation_info = true;
          m.renegotiation_info = b.vec8();
          break;
        // ReadSelectedAlpn's status ends this handler directly.
        case ext::kAlpn: return ReadSelectedAlpn(b, m.alpn);
        case ext::kPreSharedKey:
          m.has_pre_shared_key = true;
          m.selected_identity = b.u16();
          break;
        case ext::kEchOuter:
          // Kept raw without parsing; taking all of it satisfies the done() check.
          m.ech_confirmation = b.bytes(b.left());
          break;
        default: b.bytes(b.left());
      }
      return {};
    });
    if (e) return e;
  }
  // Checked after parsing, so a short message, a wrong type (2 is ServerHello), trailing bytes or
  // a session id over 32 bytes all give the same error.
  if (!r.done() || msg.size() < 4 || msg[0] != 2 || m.session_id.size() > 32) return err("malformed ServerHello");
  return m;
}

Result<EncryptedExtensionsMsg> ParseEncryptedExtensions(std::span<const uint8_t> msg) {
  EncryptedExtensionsMsg m;
  WireReader r(msg.subspan(std::min<size_t>(4, msg.size())));
  // The body is one 16-bit extension block with nothing after it.
  auto block = r.vec16();
  if (!r.done()) return err("malformed EncryptedExtensions");
  auto e = ForEachExtension(block, "EncryptedExtensions", [&](uint16_t type, WireReader& b) -> Status {
    switch (type) {
      case ext::kAlpn: return ReadSelectedAlpn(b, m.alpn);
      case ext::kRecordSizeLimit:
        m.record_size_limit = b.u16();
        // b.ok() comes first so a truncated body is reported as malformed, not as an invalid
        // limit.
        if (b.ok() && m.record_size_limit < 64) return err("invalid record_size_limit");
        break;
      case ext::kEarlyData: m.early_data = true; break;
      case ext::kEchOuter: m.ech_retry_configs = b.bytes(b.left()); break;
      default: b.bytes(b.left());
    }
    return {};
  });
  if (e) return e;
  return m;
}

Result<std::vector<Bytes>> ParseCertificate(std::span<const uint8_t> msg, bool tls13) {
  std::vector<Bytes> out;
  WireReader r(msg.subspan(std::min<size_t>(4, msg.size())));
  // TLS 1.3 puts a certificate_request_context before the list; it is skipped.
  if (tls13) r.vec8();
  WireReader list(r.vec24());
  if (!r.done()) return err("malformed Certificate");
  while (list.ok() && !list.empty()) {
    auto der = list.vec24();
    // TLS 1.3 entries carry an extensions block after each certificate; it is read and dropped.
    if (tls13) list.vec16();
    if (der.empty()) list.fail();
    // The check runs before adding, so the 17th entry fails.
    if (out.size() >= kMaxCertificates) return err("server sent too many certificates");
    // Only fully read, non-empty entries are kept.
    if (list.ok()) out.emplace_back(der.begin(), der.end());
  }
  if (!list.ok()) return err("malformed Certificate");
  if (out.empty()) return err("server sent no certificate");
  return out;
}

Result<CertificateVerifyMsg> ParseCertificateVerify(std::span<const uint8_t> msg) {
  CertificateVerifyMsg m;
  WireReader r(msg.subspan(std::min<size_t>(4, msg.size())));
  m.scheme = r.u16();
  m.signature = r.vec16();
  if (!r.done() || m.signature.empty()) return err("malformed CertificateVerify");
  return m;
}

Result<NewSessionTicketMsg> ParseNewSessionTicket(std::span<const uint8_t> msg) {
  NewSessionTicketMsg m;
  WireReader r(msg.subspan(std::min<size_t>(4, msg.size())));
  // lifetime and age_add are 32-bit fields read as two u16 halves, high half first.
  m.lifetime = static_cast<uint32_t>(r.u16()) << 16;
  m.lifetime |= r.u16();
  m.age_add = static_cast<uint32_t>(r.u16()) << 16;
  m.age_add |= r.u16();
  m.nonce = r.vec8();
  m.ticket = r.vec16();
  auto exts = r.vec16();
  if (!r.done() || m.ticket.empty()) return err("malformed NewSessionTicket");
  // Extensions are checked only for shape (no repeated types, lengths fit), and any failure is
  // reported as a malformed ticket.
  if (auto e = ForEachExtension(exts, "NewSessionTicket", [](uint16_t, WireReader& b) -> Status {
        b.bytes(b.left());
        return {};
      }))
    return err("malformed NewSessionTicket");
  return m;
}

Result<ServerKeyExchangeMsg> ParseServerKeyExchange(std::span<const uint8_t> msg) {
  ServerKeyExchangeMsg m;
  auto body = msg.subspan(std::min<size_t>(4, msg.size()));
  WireReader r(body);
  uint8_t curve_type = r.u8();
  m.group = r.u16();
  m.public_key = r.vec8();
  // Curve type 3 (named_curve) is the only form accepted.
  if (!r.ok() || curve_type != 3 || m.public_key.empty()) return err("malformed ServerKeyExchange");
  // params is the prefix read so far, from curve type through the point: body.size() - r.left()
  // bytes, the part the signature covers.
  m.params = body.first(body.size() - r.left());
  m.scheme = r.u16();
  m.signature = r.vec16();
  if (!r.done() || m.signature.empty()) return err("malformed ServerKeyExchange");
  return m;
}

Status CheckRecordHeader(std::span<const uint8_t, 5> h, bool encrypted) {
  // Bytes 3 and 4 are the big-endian length: 0x40 0x00 -> 16384.
  size_t len = size_t{h[3]} << 8 | h[4];
  // Types 20 to 23 are change_cipher_spec, alert, handshake and application_data.
  if (h[0] < 20 || h[0] > 23) return err("unknown record type " + std::to_string(h[0]));
  // Only the major version byte is checked.
  if (h[1] != 3) return err("bad record version");
  if (len > (encrypted ? kMaxCipher : kMaxPlain)) return err("oversized record received with length " + std::to_string(len));
  return {};
}

uint8_t AlertFor(const Error& e) {
  std::string text = e.String();
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  // First match wins: the more specific texts come first.
  static constexpr std::pair<std::string_view, uint8_t> kTable[] = {
      {"remote error", 0},
      {"EOF", 0},
      {"i/o timeout", 0},
      {"handshake timed out", 0},
      {"closed pipe", 0},
      {"ECHConfigList", 0},  // the client found its configuration unusable before sending
      {"ECH configurations", 0},
      {"bad record MAC", 20},
      {"oversized record", 22},
      {"record overflow", 22},
      {"certificate has expired", 45},
      {"unable to get local issuer", 48},
      {"self-signed certificate", 48},
      {"x509: ", 42},
      {"peer cert is", 42},
      {"unexpected certs", 42},
      {"failed to parse certificate", 42},
      {"invalid signature", 51},
      {"invalid server finished", 51},
      {"invalid client finished", 51},
      {"unknown record type", 10},
      {"bad record version", 50},
      {"server selected TLS version", 70},
      {"protocol version", 70},
      {"malformed", 50},
      {"too large", 50},
      {"without content type", 50},
      {"unexpected", 10},
      {"downgrade", 47},
      {"unsupported group", 47},
      {"unconfigured cipher suite", 47},
      {"wrong session id", 47},
      {"unadvertised ALPN", 47},
      {"invalid record_size_limit", 47},
      {"duplicate extension", 47},
      {"illegal parameter", 47},
      {"server rejected ECH", 121},

  };
  // A text containing several entries gets the earlier one: "x509: certificate has expired" gives
  // 45, not 42, and "malformed ... unexpected" gives 50, not 10.
  for (const auto& [part, alert] : kTable)
    if (has(part)) return alert;
  return 40;  // handshake_failure
}

}  // namespace vexlo::transport::internet::tls
