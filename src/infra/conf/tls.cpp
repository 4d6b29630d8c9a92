/*
 * Builds the TLS typed message from a "tlsSettings" JSON value. BuildTLSConfig decodes into the
 * private TLSJSON and turns each CertificateJSON into a tls::Certificate, reading files when paths
 * are given. It then checks and copies the remaining options into tls::Config and returns at the
 * first error. A replaceable wall clock, reached through ClockRef, decides whether "allowInsecure"
 * is still accepted, and SetTLSConfigClockForTest swaps that clock. Comma-separated options are
 * split and trimmed by SplitTrimmed.
 */
#include "infra/conf/tls.h"

#include <fstream>
#include <sstream>

#include "common/encoding/base64.h"
#include "common/encoding/hex.h"
#include "common/errors/logging.h"
#include "infra/conf/common.h"
#include "infra/conf/transport_internet.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/profile.h"

namespace vexlo::infra::conf {

namespace {

namespace tls = transport::internet::tls;

// After this moment "allowInsecure" is refused (2026-06-01 00:00 UTC).
constexpr std::chrono::seconds kAllowInsecureCutoff{1780272000};

// The function-local static is created on first use and shared by now() and the test setter.
WallClock& ClockRef() {
  static WallClock c;
  return c;
}

std::chrono::system_clock::time_point now() {
  const auto& c = ClockRef();
  // An empty function falls back to the real system clock.
  return c ? c() : std::chrono::system_clock::now();
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // Empty or all-whitespace input gives an empty string. Otherwise b and e bound the kept span
  // inclusively, so "  ab " gives b=2 and e=3, a length of 2.
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> SplitTrimmed(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop uses <= so that the piece after the last comma is still read; start moving to size+1
  // ends it. Empty pieces are dropped, so "a,,b," gives {"a","b"} and "" gives nothing.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (auto piece = trim(text.substr(start, comma - start)); !piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

struct CertificateJSON {
  std::optional<std::string> certificate_file, key_file;
  std::optional<std::vector<std::string>> certificate, key;
  std::string usage;
  uint64_t ocsp_stapling = 0;
  bool one_time_loading = false, build_chain = false;
};

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, CertificateJSON& out) {
  return ObjectReader(d, v)("certificateFile", out.certificate_file)("certificate", out.certificate)("keyFile", out.key_file)(
             "key", out.key)("usage", out.usage)("ocspStapling", out.ocsp_stapling)("oneTimeLoading", out.one_time_loading)(
             "buildChain", out.build_chain)
      .Done();
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string s;
  // Lines are joined with newlines, with no trailing newline.
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

// Reads the whole file as bytes; only a failure to open is reported.
Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New(kPackage, "failed to read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

Result<tls::Certificate> BuildCertificate(const CertificateJSON& c) {
  tls::Certificate out;
  std::string usage = ToLower(c.usage);
  // Usage matches without regard to case. Any other text, including an empty one, means
  // encipherment.
  out.usage = usage == "verify" ? tls::Certificate::Usage::AuthorityVerify
              : usage == "issue"  ? tls::Certificate::Usage::AuthorityIssue
                                  : tls::Certificate::Usage::Encipherment;
  // A non-empty file path wins over inline lines. Inline certificates always load once, while file
  // certificates follow "oneTimeLoading". With neither source the entry fails.
  if (c.certificate_file && !c.certificate_file->empty()) {
    out.certificate_path = *c.certificate_file;
    auto text = ReadSmallFile(out.certificate_path);
    if (!text) return Error::New(kPackage, "failed to parse certificate").Base(text.error());
    out.certificate = *text;
    out.one_time_loading = c.one_time_loading;
  } else if (c.certificate && !c.certificate->empty()) {
    out.certificate = JoinLines(*c.certificate);
    out.one_time_loading = true;
  } else {
    return Error::New(kPackage, "failed to parse certificate").Base(Error::New(kPackage, "both file and bytes are empty."));
  }
  // The key is optional. With no file and no inline key, key stays empty, and an empty inline list
  // also gives an empty string.
  if (c.key_file && !c.key_file->empty()) {
    out.key_path = *c.key_file;
    auto text = ReadSmallFile(out.key_path);
    if (!text) return Error::New(kPackage, "failed to parse key").Base(text.error());
    out.key = *text;
  } else if (c.key) {
    out.key = JoinLines(*c.key);
  }
  out.ocsp_stapling = c.ocsp_stapling;
  out.build_chain = c.build_chain;
  return out;
}

struct TLSJSON {
  bool allow_insecure = false;
  std::vector<CertificateJSON> certificates;
  std::string server_name;
  std::optional<StringList> alpn;
  bool enable_session_resumption = false, disable_system_root = false, reject_unknown_sni = false;
  std::string min_version, max_version, cipher_suites, master_key_log, fingerprint;
  std::optional<StringList> curve_preferences;
  std::string pinned_peer_cert_sha256, verify_peer_cert_by_name;
  std::optional<RawJSON> verify_peer_cert_in_names;
  std::string ech_server_keys, ech_config_list, ech_force_query;
  std::optional<RawJSON> ech_sockopt;
};

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TLSJSON& out) {
  return ObjectReader(d, v)("allowInsecure", out.allow_insecure)("certificates", out.certificates)("serverName", out.server_name)(
             "alpn", out.alpn)("enableSessionResumption", out.enable_session_resumption)("disableSystemRoot", out.disable_system_root)(
             "rejectUnknownSni", out.reject_unknown_sni)("minVersion", out.min_version)("maxVersion", out.max_version)(
             "cipherSuites", out.cipher_suites)("masterKeyLog", out.master_key_log)("fingerprint", out.fingerprint)(
             "curvePreferences", out.curve_preferences)("pinnedPeerCertSha256", out.pinned_peer_cert_sha256)(
             "verifyPeerCertByName", out.verify_peer_cert_by_name)("verifyPeerCertInNames", out.verify_peer_cert_in_names)(
             "echServerKeys", out.ech_server_keys)("echConfigList", out.ech_config_list)("echForceQuery", out.ech_force_query)(
             "echSockopt", out.ech_sockopt)
      .Done();
}

}  // namespace

void SetTLSConfigClockForTest(WallClock clock) { ClockRef() = std::move(clock); }

Result<common::serial::TypedMessage> BuildTLSConfig(const RawJSON& settings) {
  Decoder d(settings.doc);
  TLSJSON j;
  if (auto err = Decode(d, settings.value, j)) return err;
  tls::Config c;
  if (j.allow_insecure) {
    // At or after the cut-off the option is an error. Before it, the option still works but logs a
    // warning on each build.
    if (now() >= std::chrono::system_clock::time_point(kAllowInsecureCutoff))
      return common::errors::PrintRemovedFeatureError("\"allowInsecure\"", "\"pinnedPeerCertSha256\"");
    common::errors::LogWarning(common::ValueContext(), kPackage,
                               "\"allowInsecure\" will be removed automatically after 2026-06-01, please use "
                               "\"pinnedPeerCertSha256\"(pcs) and \"verifyPeerCertByName\"(vcn) instead, PLEASE CONTACT YOUR "
                               "SERVICE PROVIDER (AIRPORT)");
    c.allow_insecure = true;
  }
  // Certificates keep their JSON order, and the first one that fails stops the whole build.
  for (const auto& cj : j.certificates) {
    auto cert = BuildCertificate(cj);
    if (!cert) return cert.error();
    c.certificate.push_back(std::move(*cert));
  }
  c.server_name = j.server_name;
  if (j.alpn) {
    // A "fromMitm" entry, in any case, must stand alone; a list of one element is never checked.
    if (j.alpn->items.size() > 1)
      for (const auto& a : j.alpn->items)
        if (ToLower(a) == "frommitm") return Error::New(kPackage, "only one element is allowed in \"alpn\" when using \"fromMitm\" in it");
    c.next_protocol = j.alpn->items;
  }
  c.enable_session_resumption = j.enable_session_resumption;
  c.disable_system_root = j.disable_system_root;
  c.reject_unknown_sni = j.reject_unknown_sni;
  c.min_version = j.min_version;
  c.max_version = j.max_version;
  c.cipher_suites = j.cipher_suites;
  c.master_key_log = j.master_key_log;
  c.fingerprint = ToLower(j.fingerprint);
  // The fingerprint is lower-cased before the lookup, so an empty value must also be known to
  // LookupFingerprint.
  if (auto p = tls::LookupFingerprint(c.fingerprint); !p) return Error::New(kPackage, "unknown \"fingerprint\": " + c.fingerprint);
  if (j.curve_preferences) c.curve_preferences = j.curve_preferences->items;
  // Each comma-separated pin may put colons between bytes. The colons are removed, and the
  // remaining hex must decode to exactly 32 bytes; for example, 32 pairs such as "AB:CD:..." are
  // accepted.
  for (const auto& piece : SplitTrimmed(j.pinned_peer_cert_sha256)) {
    std::string hex;
    for (char ch : piece)
      if (ch != ':') hex += ch;
    auto bytes = common::encoding::HexDecode(hex);
    if (!bytes) return Error::New(kPackage, "encoding/hex: invalid byte in " + piece);
    if (bytes->size() != 32) return Error::New(kPackage, "incorrect pinnedPeerCertSha256 length: " + piece);
    std::array<uint8_t, 32> digest;
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    c.pinned_peer_cert_sha256.push_back(digest);
  }
  c.verify_peer_cert_by_name = SplitTrimmed(j.verify_peer_cert_by_name);
  // Only the presence of the removed option is tested. The check runs after pins and names have
  // been parsed.
  if (j.verify_peer_cert_in_names)
    return common::errors::PrintRemovedFeatureError("\"verifyPeerCertInNames\"", "\"verifyPeerCertByName\"");
  if (!j.ech_server_keys.empty()) {
    // An empty string skips decoding; otherwise the decoded bytes are stored.
    auto keys = common::encoding::Base64Decode(j.ech_server_keys);
    if (!keys) return Error::New(kPackage, "invalid ECH Config" + j.ech_server_keys);
    c.ech_server_keys.assign(keys->begin(), keys->end());
  }
  c.ech_config_list = j.ech_config_list;
  // Besides the three names, only an empty value is allowed. The comparison is case-sensitive.
  if (!j.ech_force_query.empty() && j.ech_force_query != "full" && j.ech_force_query != "half" && j.ech_force_query != "none")
    return Error::New(kPackage, "invalid \"echForceQuery\": " + j.ech_force_query);
  c.ech_force_query = j.ech_force_query;
  // A null "echSockopt" is treated as absent. The lambda folds decoding and building into one
  // Result, so both kinds of failure get the same wrapper error.
  if (j.ech_sockopt && !j.ech_sockopt->value.IsNull()) {
    Decoder sd(j.ech_sockopt->doc);
    SocketConfig sockopt;
    auto built = [&]() -> Result<std::shared_ptr<transport::internet::SocketConfig>> {
      if (auto err = Decode(sd, j.ech_sockopt->value, sockopt)) return err;
      return sockopt.Build();
    }();
    if (!built) return Error::New(kPackage, "Failed to build ech sockopt.").Base(built.error());
    c.ech_socket_settings = std::move(*built);
  }
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
