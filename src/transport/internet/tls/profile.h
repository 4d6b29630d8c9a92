#pragma once
// Client hello profiles: the byte-level shape of a browser's hello as a data table, and the
// fingerprint names that select them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexlo::transport::internet::tls {

// Code points.
namespace ext {
constexpr uint16_t kServerName = 0, kStatusRequest = 5, kSupportedGroups = 10, kEcPointFormats = 11, kSignatureAlgorithms = 13,
                   kAlpn = 16, kSct = 18, kPadding = 21, kExtendedMasterSecret = 23, kCompressCertificate = 27,
                   kRecordSizeLimit = 28, kDelegatedCredentials = 34, kSessionTicket = 35, kPreSharedKey = 41,
                   kEarlyData = 42, kSupportedVersions = 43, kCookie = 44, kPskKeyExchangeModes = 45,
                   kCertificateAuthorities = 47, kPostHandshakeAuth = 49, kSignatureAlgorithmsCert = 50, kKeyShare = 51,
                   kAlpsOld = 17513, kAlpsNew = 17613, kEchOuter = 65037, kRenegotiationInfo = 65281;
}  // namespace ext
namespace group {
constexpr uint16_t kP256 = 23, kP384 = 24, kP521 = 25, kX25519 = 29, kX25519MLKEM768 = 4588, kSecp256r1MLKEM768 = 4587,
                   kSecp384r1MLKEM1024 = 4589, kFfdhe2048 = 256, kFfdhe3072 = 257;
}  // namespace group

// Stands for a GREASE value (RFC 8701) chosen per connection.
constexpr uint16_t kGrease = 0x0a0a;
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct HelloProfile {
  std::string_view name;    // the table's own name ("chrome_133", "firefox_148")
  std::string_view source;  // where its bytes come from
  std::vector<uint16_t> cipher_suites;
  // Extensions in the order sent (kGrease: a GREASE extension). Extensions the engine cannot
  // fill (unknown code points) are left out.
  std::vector<uint16_t> extensions;
  bool shuffle_extensions = false;  // every extension except GREASE, padding and pre_shared_key
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_shares;  // groups to send a share for, in order; kGrease: one zero byte
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;
  std::vector<uint16_t> cert_compression;
  uint16_t record_size_limit = 0;
  std::vector<std::string> alps;  // protocols with application settings
  bool pad_to_512 = false;        // the BoringSSL padding rule
  std::vector<uint16_t> ech_grease_payload_sizes;  // one chosen per connection
  std::vector<uint16_t> delegated_credentials;     // signature schemes
};

// The profile of a fingerprint name (already lower-cased); null for "unsafe" (the standard
// client). Empty means "chrome". An unknown name fails with
// "unknown \"fingerprint\": " + name.
Result<const HelloProfile*> LookupFingerprint(std::string_view name);

// The profile an engine built without a browser imitation uses: a plain TLS 1.3 hello.
const HelloProfile& StandardProfile();

}  // namespace vexlo::transport::internet::tls
