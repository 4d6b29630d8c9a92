#include "transport/internet/tls/profile.h"

#include <array>

#include "common/crypto/rand.h"

namespace vexlo::transport::internet::tls {

// Profiles name only the fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";

// Chromium's hello (BoringSSL) as sent by Chrome 131 and later: GREASE in ciphers, groups,
// versions and two extensions; the extension list is shuffled per connection; the
// X25519MLKEM768 share comes first; ALPS on the new code point; an ECH GREASE extension.
// Source: the capture of Debian's Chromium 156 in tests/transport/internet/tls/fixtures/
// (chromium_hello.txt, taken by capture_hello.py there), minus what Chrome added after 133:
// the GREASE and ML-DSA signature algorithms and the Trust Anchor IDs extension. The
// extension order below is one unshuffled order; fingerprint_test.cpp compares field by field.
const HelloProfile kChrome = {
    .name = "chrome_133",
    .source = "captured ClientHello of chromium (BoringSSL), Chrome 131+ layout",
    .cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c,
                      0x009d, 0x002f, 0x0035},
    .extensions = {kGrease, ext::kServerName, ext::kExtendedMasterSecret, ext::kRenegotiationInfo, ext::kSupportedGroups,
                   ext::kEcPointFormats, ext::kSessionTicket, ext::kAlpn, ext::kStatusRequest, ext::kSignatureAlgorithms,
                   ext::kSct, ext::kKeyShare, ext::kPskKeyExchangeModes, ext::kSupportedVersions, ext::kCompressCertificate,
                   ext::kAlpsNew, ext::kEchOuter, kGrease},
    .shuffle_extensions = true,
    .groups = {kGrease, group::kX25519MLKEM768, group::kX25519, group::kP256, group::kP384},
    .key_shares = {kGrease, group::kX25519MLKEM768, group::kX25519},
    .signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601},
    .versions = {kGrease, 0x0304, 0x0303},
    .alpn = {"h2", "http/1.1"},
    .cert_compression = {2},
    .alps = {"h2"},
    .ech_grease_payload_sizes = {144, 176, 208, 240},
};

// Firefox (NSS): no GREASE, fixed extension order, three key shares, record_size_limit and
// delegated credentials, ECH GREASE. Source: the capture of Debian's firefox-esr 153 in
// tests/transport/internet/tls/fixtures/firefox_hello.txt (capture_hello.py), byte for byte
// in every field that fingerprint_test.cpp compares.
const HelloProfile kFirefox = {
    .name = "firefox_148",
    .source = "captured ClientHello of firefox-esr (NSS)",
    .cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc013, 0xc014, 0x009c,
                      0x009d, 0x002f, 0x0035},
    .extensions = {ext::kServerName, ext::kExtendedMasterSecret, ext::kRenegotiationInfo, ext::kSupportedGroups,
                   ext::kEcPointFormats, ext::kSessionTicket, ext::kAlpn, ext::kStatusRequest, ext::kDelegatedCredentials,
                   ext::kSct, ext::kKeyShare, ext::kSupportedVersions, ext::kSignatureAlgorithms, ext::kPskKeyExchangeModes,
                   ext::kRecordSizeLimit, ext::kCompressCertificate, ext::kEchOuter},
    .groups = {group::kX25519MLKEM768, group::kX25519, group::kP256, group::kP384, group::kP521, group::kFfdhe2048,
               group::kFfdhe3072},
    .key_shares = {group::kX25519MLKEM768, group::kX25519, group::kP256},
    .signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201},
    .versions = {0x0304, 0x0303},
    .alpn = {"h2", "http/1.1"},
    .cert_compression = {1, 2, 3},
    .record_size_limit = 0x4001,
    .ech_grease_payload_sizes = {239},
    .delegated_credentials = {0x0403, 0x0503, 0x0603, 0x0203},
};

// A plain TLS 1.3 hello with no browser traits.
const HelloProfile kStandard = {
    .name = "standard",
    .source = "this engine's own plain hello",
    .cipher_suites = {0x1301, 0x1302, 0x1303},
    .extensions = {ext::kServerName, ext::kSupportedGroups, ext::kSignatureAlgorithms, ext::kAlpn, ext::kKeyShare,
                   ext::kPskKeyExchangeModes, ext::kSupportedVersions},
    .groups = {group::kX25519, group::kP256, group::kP384},
    .key_shares = {group::kX25519},
    .signature_algorithms = {0x0807, 0x0403, 0x0503, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601},
    .versions = {0x0304},
    .alpn = {"h2", "http/1.1"},
};

struct Entry {
  std::string_view name;
  const HelloProfile* profile;  // null: the standard client
};

// Every accepted name and the table it uses. Names of browsers without a table of their own
// use the nearest one: Chromium-based browsers (Edge, 360, QQ, Android's OkHttp, the
// randomized profiles) the Chrome table, Safari and iOS the Chrome table until their own
// are captured.
const Entry kNames[] = {
    // Presets.
    {"chrome", &kChrome}, {"firefox", &kFirefox}, {"safari", &kChrome}, {"ios", &kChrome}, {"android", &kChrome},
    {"edge", &kChrome}, {"360", &kChrome}, {"qq", &kChrome}, {"random", &kChrome}, {"randomized", &kChrome},
    {"randomizednoalpn", &kChrome}, {"unsafe", nullptr},
    // Modern profiles.
    {"hellofirefox_99", &kFirefox}, {"hellofirefox_102", &kFirefox}, {"hellofirefox_105", &kFirefox},
    {"hellofirefox_120", &kFirefox}, {"hellochrome_83", &kChrome}, {"hellochrome_87", &kChrome}, {"hellochrome_96", &kChrome},
    {"hellochrome_100", &kChrome}, {"hellochrome_102", &kChrome}, {"hellochrome_106_shuffle", &kChrome},
    {"hellochrome_120", &kChrome}, {"hellochrome_131", &kChrome}, {"helloios_13", &kChrome}, {"helloios_14", &kChrome},
    {"helloedge_85", &kChrome}, {"helloedge_106", &kChrome}, {"hellosafari_16_0", &kChrome}, {"hello360_11_0", &kChrome},
    {"helloqq_11_1", &kChrome},
    // Other profiles.
    {"hellozorvik", &kStandard}, {"hellorandomized", &kChrome}, {"hellorandomizedalpn", &kChrome},
    {"hellorandomizednoalpn", &kChrome}, {"hellofirefox_auto", &kFirefox}, {"hellofirefox_55", &kFirefox},
    {"hellofirefox_56", &kFirefox}, {"hellofirefox_63", &kFirefox}, {"hellofirefox_65", &kFirefox},
    {"hellochrome_auto", &kChrome}, {"hellochrome_58", &kChrome}, {"hellochrome_62", &kChrome}, {"hellochrome_70", &kChrome},
    {"hellochrome_72", &kChrome}, {"helloios_auto", &kChrome}, {"helloios_11_1", &kChrome}, {"helloios_12_1", &kChrome},
    {"helloandroid_11_okhttp", &kChrome}, {"helloedge_auto", &kChrome}, {"hellosafari_auto", &kChrome},
    {"hello360_auto", &kChrome}, {"hello360_7_5", &kChrome}, {"helloqq_auto", &kChrome}, {"hellochrome_100_psk", &kChrome},
    {"hellochrome_112_psk_shuf", &kChrome}, {"hellochrome_114_padding_psk_shuf", &kChrome}, {"hellochrome_115_pq", &kChrome},
    {"hellochrome_115_pq_psk", &kChrome}, {"hellochrome_120_pq", &kChrome},
};

}  // namespace

const HelloProfile& StandardProfile() { return kStandard; }

Result<const HelloProfile*> LookupFingerprint(std::string_view name) {
  if (name.empty()) name = "chrome";
  for (const auto& e : kNames)
    if (e.name == name) return e.profile;
  return Error::New(kPkg, "unknown \"fingerprint\": " + std::string(name));
}

}  // namespace vexlo::transport::internet::tls
