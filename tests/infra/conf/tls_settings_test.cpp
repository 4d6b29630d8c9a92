// "tlsSettings": the rules and errors of each member, the "allowInsecure" cut-off under an
// injected clock, and the client options a dial builds from the record.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "infra/conf/tls.h"
#include "support/subprocess.h"
#include "support/test_pki.h"
#include "transport/internet/tls/keylog.h"
#include "transport/internet/tls/tls.h"

using namespace vexlo;

// Records name only the fields a case uses.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
using namespace vexlo::infra::conf;
namespace tls = vexlo::transport::internet::tls;

namespace {

// Parses the text and builds it as tlsSettings, returning the typed message or the builder's
// error.
Result<common::serial::TypedMessage> Build(const std::string& text) {
  auto doc = std::make_shared<const std::string>(text);
  auto parsed = common::json::parse(*doc);
  EXPECT_TRUE(parsed.value) << parsed.error.message;
  return BuildTLSConfig(RawJSON{*parsed.value, doc});
}

// Builds the object and unwraps it into a tls::Config. On any failure the expectations fail and a
// default Config is returned, so the caller can go on; the record type is registered before
// GetRecord is called.
tls::Config Record(const std::string& text) {
  auto m = Build(text);
  EXPECT_TRUE(m.ok()) << text << ": " << (m ? "" : m.error().String());
  (void)common::serial::RegisterRecord<tls::Config>();
  auto rec = common::serial::GetRecord<tls::Config>(*m);
  EXPECT_TRUE(rec.ok());
  return rec.ok() ? *rec : tls::Config{};
}

// Turns a count of Unix seconds into a system_clock time point for the injected clock.
std::chrono::system_clock::time_point At(int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

}  // namespace

TEST(TLSSettings, ErrorsTable) {
  const std::string removed_insecure =
      "The feature \"allowInsecure\" has been removed and migrated to \"pinnedPeerCertSha256\". Please update your config(s) "
      "according to release note and documentation.";
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"fingerprint": "Netscape"})", "unknown \"fingerprint\": netscape"},
      {R"({"alpn": ["h2", "fromMitm"]})", "only one element is allowed in \"alpn\" when using \"fromMitm\" in it"},
      {R"({"pinnedPeerCertSha256": "abcd"})", "incorrect pinnedPeerCertSha256 length: abcd"},
      {R"({"verifyPeerCertInNames": ["a"]})",
       "The feature \"verifyPeerCertInNames\" has been removed and migrated to \"verifyPeerCertByName\". Please update your config(s) "
       "according to release note and documentation."},
      {R"({"echForceQuery": "FULL"})", "invalid \"echForceQuery\": FULL"},
      {R"({"certificates": [{"usage": "verify"}]})", "failed to parse certificate"},
      {R"({"allowInsecure": true})", removed_insecure},  // the cut-off has passed on the system clock
  };
  // Message() holds only the top-level text and is compared whole. The "allowInsecure" case relies
  // on the real clock being past the cut-off pinned in the next test.
  for (const auto& c : cases) {
    auto r = Build(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().Message(), c.error) << c.json;
  }
}

// The cut-off lies between 1780271999, still accepted, and 1780272000, refused; the two far values
// check each side. The hook is reset to nullptr at the end so that later builds read the system
// clock again.
TEST(TLSSettings, AllowInsecureFollowsTheInjectedClock) {
  struct Case {
    int64_t now;
    bool accepted;
  } cases[] = {{1780271999, true}, {1780272000, false}, {1700000000, true}, {1900000000, false}};
  for (const auto& c : cases) {
    // The lambda captures c by reference, but Build runs before the loop moves on, so it always
    // sees the current case.
    SetTLSConfigClockForTest([&] { return At(c.now); });
    auto r = Build(R"({"allowInsecure": true})");
    EXPECT_EQ(r.ok(), c.accepted) << c.now;
  }
  SetTLSConfigClockForTest(nullptr);
}

TEST(TLSSettings, MembersReachTheRecord) {
  // Both comma lists drop spaces and empty items. A pin may be 64 hex digits or 32 colon-separated
  // pairs. A single "alpn" string is split at commas.
  auto c = Record(R"({"serverName": "a.example", "fingerprint": "Chrome", "alpn": "h2,http/1.1",
      "pinnedPeerCertSha256": " 0000000000000000000000000000000000000000000000000000000000000001 ,,AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99",
      "verifyPeerCertByName": " b.example, ,c.example", "curvePreferences": ["X25519", "CurveP256"], "masterKeyLog": "none",
      "certificates": [{"certificate": ["-----BEGIN CERTIFICATE-----", "x"], "usage": "VERIFY"}]})");
  EXPECT_EQ(c.server_name, "a.example");
  EXPECT_EQ(c.fingerprint, "chrome");
  EXPECT_EQ(c.next_protocol, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_EQ(c.pinned_peer_cert_sha256.size(), 2u);
  // The first pin ends in 01, so its last byte is 1; the second pin starts with AA.
  EXPECT_EQ(c.pinned_peer_cert_sha256[0][31], 1);
  EXPECT_EQ(c.pinned_peer_cert_sha256[1][0], 0xaa);
  EXPECT_EQ(c.verify_peer_cert_by_name, (std::vector<std::string>{"b.example", "c.example"}));
  ASSERT_EQ(c.certificate.size(), 1u);
  EXPECT_EQ(c.certificate[0].usage, tls::Certificate::Usage::AuthorityVerify);
  // Certificate lines given as an array are joined with newlines, and usage "VERIFY" is matched
  // without regard to case.
  EXPECT_EQ(c.certificate[0].certificate, "-----BEGIN CERTIFICATE-----\nx");
  // ParseCurveName pins the numeric id of the hybrid name, while "p256" gives 0.
  EXPECT_EQ(tls::ParseCurveName("X25519MLKEM768"), 4588);
  EXPECT_EQ(tls::ParseCurveName("p256"), 0);
}

// "echSockopt" is built by the "sockopt" builder: its failures (of the builder or of the JSON
// types) come wrapped in "Failed to build ech sockopt."; its options reach the record.
TEST(TLSSettings, EchSockopt) {
  struct Case {
    std::string json, cause;
  } cases[] = {
      {R"({"echSockopt": {"domainStrategy": "sometimes"}})", "unsupported domain strategy: sometimes"},
      {R"({"echSockopt": {"mark": "x"}})", "cannot unmarshal string into an integer of int32"},
      {R"({"echSockopt": 7})", "cannot unmarshal number into an object"},
  };
  for (const auto& c : cases) {
    auto r = Build(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    // Message() holds only the wrapper; the cause is searched for in the whole chain from
    // String().
    EXPECT_EQ(r.error().Message(), "Failed to build ech sockopt.") << c.json;
    EXPECT_NE(r.error().String().find(c.cause), std::string::npos) << r.error().String();
  }
  auto rec = Record(R"({"echConfigList": "h2c://127.0.0.1/dns-query", "echSockopt": {"mark": 42, "interface": "lo"}})");
  ASSERT_TRUE(rec.ech_socket_settings);
  EXPECT_EQ(rec.ech_socket_settings->mark, 42);
  EXPECT_EQ(rec.ech_socket_settings->interface, "lo");
  // Without "echSockopt" the record has no ECH socket settings at all.
  EXPECT_FALSE(Record(R"({"echConfigList": "h2c://127.0.0.1/dns-query"})").ech_socket_settings);
}

// With "disableSystemRoot" a configured certificate that cannot serve as an anchor fails the
// dial; the system's roots are never used instead.
TEST(TLSClientOptions, DisableSystemRootNeverFallsBack) {
  // With disable_system_root set, a certificate that does not parse makes BuildClientOptions fail,
  // and the inner error names the failed append.
  auto dest = common::net::TCPDestination(common::net::ParseAddress("example.com"), 443);
  tls::Config c;
  c.disable_system_root = true;
  c.certificate.push_back({.certificate = "not a certificate"});
  auto o = tls::BuildClientOptions(c, dest);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Inner().Message(), "failed to append cert");
}

// SNI and the verified name come from the destination when no server name is set; an IP
// destination gets no SNI.
TEST(TLSClientOptions, NameFromDestination) {
  struct Case {
    std::string address, server_name, want;
  } cases[] = {{"example.com", "", "example.com"}, {"192.0.2.7", "", "192.0.2.7"}, {"192.0.2.7", "name.example", "name.example"},
               {"192.0.2.7", "FromMitm", "192.0.2.7"}};
  for (const auto& c : cases) {
    tls::Config cfg;
    cfg.server_name = c.server_name;
    auto o = tls::BuildClientOptions(cfg, common::net::TCPDestination(common::net::ParseAddress(c.address), 443));
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->server_name, c.want);
  }
}

// The key log is created 0600 whatever the umask, never through a link, only as a regular file.
TEST(TLSClientOptions, KeyLogFileRules) {
  test::TempDir dir;
  // The mask is cleared around Open so the 0600 check shows that Open picks the mode itself; the
  // old mask is restored right after.
  mode_t old = umask(0);
  auto created = tls::KeyLog::Open(dir / "keys.log");
  umask(old);
  ASSERT_TRUE(created.ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "keys.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The link is made before its target exists. The target must still be empty at the end, which
  // shows that nothing was written through the link.
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  test::WriteFile(dir / "target", "");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* bad : {"link", "fifo"}) {
    auto r = tls::KeyLog::Open(dir / bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(test::ReadFile(dir / "target"), "");
}
