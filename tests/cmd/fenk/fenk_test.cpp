/*
 * Runs the built fenk binary as a child process and checks its exit codes and printed output for
 * run, test, version, uuid and x25519. Doc writes a document to config.json in a test directory
 * and returns the path. Later calls with the same directory overwrite that file, which lets a loop
 * reuse one place. Child keeps a running instance for the signal test, while test::run captures a
 * whole short run's output and exit status.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/version.h"
#include "support/subprocess.h"

#include <filesystem>
#include <vector>
#include "support/paths.h"

using namespace vexlo;

namespace {

const std::string kFenk = ::vexlo::test::BuildDir() + "/fenk";

// Always the same name inside dir, so each call replaces the previous document.
std::string Doc(const std::string& dir, const std::string& text) {
  std::string path = dir + "/config.json";
  test::WriteFile(path, text);
  return path;
}

TEST(Fenk, RunStartsAndStopsCleanlyOnSigterm) {
  std::string dir = test::MakeTempDir();
  std::string log = dir + "/error.log";
  // The document opens with a // line, so the loader must take comments. The error log is written
  // inside dir, and the test watches it for the start message.
  std::string config = Doc(dir, R"(// only what this build has
{
  "log": {"loglevel": "info", "error": ")" + log + R"(", "access": "none"},
  "policy": {"levels": {"0": {"connIdle": 30}}},
  "version": {"min": "26.0"}
})");
  test::Child child({kFenk, "run", "-c", config}, {}, dir + "/out.txt");
  // Waits for "Fenk <version> started" in the log before signalling, so SIGTERM reaches a fully
  // started instance. Output to out.txt is shown if it never appears.
  ASSERT_TRUE(test::WaitUntil([&] { return test::ReadFile(log).find("Fenk " + core::Version() + " started") !=
                                            std::string::npos; }))
      << test::ReadFile(dir + "/out.txt");
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.stop(SIGTERM), 0) << test::ReadFile(dir + "/out.txt");
}

TEST(Fenk, BadDocumentExitsNonZeroWithTheErrorChain) {
  std::string dir = test::MakeTempDir();
  std::string config = Doc(dir, R"({"outbounds": [{"protocol": "foo", "tag": "proxy"}]})");
  // Errors are chained outermost first and joined with " > ". Both run and test must print the
  // whole chain.
  const std::string chain =
      "infra/conf/serial: failed to parse json config > infra/conf: failed to build outbound config with tag proxy > "
      "infra/conf: failed to load outbound detour config for protocol foo > infra/conf: unknown config id: foo";
  for (const char* cmd : {"run", "test"}) {
    auto r = test::run({kFenk, cmd, "-c", config});
    EXPECT_NE(r.exit_code, 0) << cmd;
    EXPECT_NE(r.out.find(chain), std::string::npos) << cmd << ": " << r.out;
  }
  auto missing = test::run({kFenk, "run", "-c", dir + "/absent.json"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.out.find("failed to open config file"), std::string::npos) << missing.out;
}

// Every client document under examples/ loads as it is, placeholders and all.
TEST(Fenk, EveryExampleDocumentLoads) {
  int seen = 0;
  for (const auto& f : std::filesystem::directory_iterator(::vexlo::test::SourceDir() + "/examples")) {
    if (f.path().extension() != ".json") continue;
    ++seen;
    auto r = test::run({kFenk, "test", "-c", f.path().string()});
    EXPECT_EQ(r.exit_code, 0) << f.path() << "\n" << r.out;
    EXPECT_NE(r.out.find("Configuration OK."), std::string::npos) << f.path() << "\n" << r.out;
  }
  // The lower bound keeps an empty or missing examples folder from passing without checking
  // anything.
  EXPECT_GE(seen, 7);
}

// Every name the document format knows is either built, or refused as "<name> is not supported
// by this build"; never read as a misspelling ("unknown config id") or left to fail later.
TEST(Fenk, KnownNamesAreBuiltOrNotSupportedByThisBuild) {
  test::TempDir dir;
  struct Case {
    std::string name;  // the name the answer must speak of
    std::string doc;
  };
  std::vector<Case> cases;
  auto outbound = [](const std::string& record) { return R"({"outbounds": [)" + record + "]}"; };
  for (const char* p : {"freedom", "direct", "blackhole", "block", "socks",
                        "http", "loopback", "dns", "wireguard", "hysteria"})
    cases.push_back({p, outbound(R"({"protocol": ")" + std::string(p) + R"("})")});
  // Protocols whose settings are required get the least they need.
  cases.push_back({"vless", outbound(R"({"protocol": "vless", "settings": {"address": "127.0.0.1", "port": 1,
      "id": "hello", "encryption": "none"}})")});
  cases.push_back({"shadowsocks", outbound(R"({"protocol": "shadowsocks", "settings": {"address": "127.0.0.1",
      "port": 1, "method": "aes-128-gcm", "password": "p"}})")});
  cases.push_back({"vmess", outbound(R"({"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1",
      "port": 1, "users": [{"id": "00000000-0000-0000-0000-000000000001"}]}]}})")});
  cases.push_back({"trojan", outbound(R"({"protocol": "trojan", "settings": {"address": "127.0.0.1", "port": 1,
      "password": "p"}})")});
  for (const char* p : {"socks", "mixed", "tunnel", "dokodemo-door", "http", "shadowsocks", "vless", "vmess", "trojan",
                        "wireguard", "hysteria", "tun"})
    cases.push_back({p, R"({"inbounds": [{"protocol": ")" + std::string(p) + R"(", "listen": "127.0.0.1", "port": 1}]})"});
  for (const char* n : {"raw", "tcp", "xhttp", "splithttp", "kcp", "mkcp", "grpc", "ws", "websocket", "httpupgrade",
                        "hysteria"})
    cases.push_back({n, outbound(R"({"protocol": "freedom", "streamSettings": {"network": ")" + std::string(n) + R"("}})")});
  cases.push_back({"tls", outbound(R"({"protocol": "freedom", "streamSettings": {"security": "tls"}})")});
  cases.push_back({"reality", outbound(R"({"protocol": "freedom", "streamSettings": {"security": "reality",
      "realitySettings": {"password": "hSWnEBuoi8Q0j75yiV35Hg4_Yx6lVUl845KenuprDik"}}})")});
  cases.push_back({"stats", R"({"stats": {}})"});
  cases.push_back({"routing", R"({"routing": {}})"});
  cases.push_back({"mux", outbound(R"({"protocol": "freedom", "mux": {"enabled": true}})")});

  int refused = 0;
  for (const auto& c : cases) {
    auto r = test::run({kFenk, "test", "-c", Doc(dir.path(), c.doc)});
    SCOPED_TRACE(c.doc + "\n" + r.out);
    EXPECT_EQ(r.out.find("unknown config id"), std::string::npos);
    EXPECT_EQ(r.out.find("not registered"), std::string::npos);
    if (r.exit_code == 0) {
      EXPECT_NE(r.out.find("Configuration OK."), std::string::npos);
      continue;
    }
    // Refused: for this name's sake, not for some other piece.
    size_t at = r.out.find(" is not supported by this build");
    ASSERT_NE(at, std::string::npos);
    // Takes the word just before " is not supported by this build". For "... streamSettings: kcp
    // is not supported by this build", from lands after the preceding space and the word is "kcp",
    // which must be this case's own name.
    size_t from = r.out.rfind(' ', at - 1) + 1;
    EXPECT_EQ(r.out.substr(from, at - from), c.name);
    ++refused;
  }
  // This build lacks most of them: the table does look at refusals.
  EXPECT_GT(refused, 0);

  // A name nobody knows still reads as such.
  for (const char* doc : {R"({"outbounds": [{"protocol": "vlessx"}]})", R"({"inbounds": [{"protocol": "socks5x", "port": 1}]})"}) {
    auto r = test::run({kFenk, "test", "-c", Doc(dir.path(), doc)});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.out.find("unknown config id: "), std::string::npos) << r.out;
  }
}

TEST(Fenk, TestAndVersion) {
  std::string dir = test::MakeTempDir();
  auto ok = test::run({kFenk, "test", "-c", Doc(dir, R"({"log": {"loglevel": "none"}})")});
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_NE(ok.out.find("Configuration OK."), std::string::npos);

  auto v = test::run({kFenk, "version"});
  EXPECT_EQ(v.exit_code, 0);
  // The version number is fixed in the expected text.
  EXPECT_NE(v.out.find("Fenk 26.3.27"), std::string::npos) << v.out;

  // Running with no command, or run without -c, must fail.
  EXPECT_NE(test::run({kFenk}).exit_code, 0);
  EXPECT_NE(test::run({kFenk, "run"}).exit_code, 0);
}

// `fenk CMD -i IN` for each case: its exit status, and `out` somewhere in what it printed.
struct InputCase {
  std::string in;
  int exit_code;
  std::string out;
};
// Runs fenk CMD -i for each input and checks the exit status and that the expected text appears in
// the output. Failures name the command and input.
void CheckInputs(const std::string& cmd, const std::vector<InputCase>& cases) {
  for (const auto& c : cases) {
    auto r = test::run({kFenk, cmd, "-i", c.in});
    EXPECT_EQ(r.exit_code, c.exit_code) << cmd << " -i " << c.in;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << cmd << " -i " << c.in << ": " << r.out;
  }
}

// `fenk uuid` makes random version-4 identifiers; `-i` maps any accepted form (or a name of up
// to 30 characters) to the canonical one.
TEST(Fenk, Uuid) {
  auto a = test::run({kFenk, "uuid"});
  auto b = test::run({kFenk, "uuid"});
  ASSERT_EQ(a.exit_code, 0);
  // The pattern requires version digit 4 in the third group and 8, 9, a or b to open the fourth.
  // Two runs must differ.
  EXPECT_TRUE(RE2::FullMatch(a.out, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")) << a.out;
  EXPECT_NE(a.out, b.out);
  CheckInputs("uuid", {
      {"hello", 0, "b7502f40-1152-59f2-ba10-69aeed522cdf\n"},
      {"B831381D63244D53AD4F8CDA48B30811", 0, "b831381d-6324-4d53-ad4f-8cda48b30811\n"},
      {"b831381d-6324-4d53-ad4f-8cda48b30811", 0, "b831381d-6324-4d53-ad4f-8cda48b30811\n"},
      {std::string(31, 'x'), 1, "invalid UUID: " + std::string(31, 'x')},
      {"b831381d-6324-4d53-ad4f-8cda48b3081g", 1, "encoding/hex: invalid byte"},
  });
  // An unknown flag exits with 2, not 1 as bad input does.
  EXPECT_EQ(test::run({kFenk, "uuid", "-x"}).exit_code, 2);
}

// `fenk x25519` prints a new pair, `-i` the pair of a given private key (RFC 7748's Alice), in
// the unpadded URL-safe base64 that "realitySettings" reads.
TEST(Fenk, X25519) {
  // 43 unpadded base64 characters carry 258 bits, enough for a 32-byte key. The padded form ending
  // in "=" and a 41-character key are both refused below.
  const std::string pair = "PrivateKey: [A-Za-z0-9_-]{43}\nPublicKey: [A-Za-z0-9_-]{43}\n";
  auto a = test::run({kFenk, "x25519"});
  auto b = test::run({kFenk, "x25519"});
  EXPECT_TRUE(RE2::FullMatch(a.out, pair)) << a.out;
  EXPECT_NE(a.out, b.out);
  CheckInputs("x25519", {
      {"dwblSxIZaL86FhRxQyYiKz7QE2hfqOlffKs7sL57KCh", 0,
       "PrivateKey: dwblSxIZaL86FhRxQyYiKz7QE2hfqOlffKs7sL57KCh\nPublicKey: hSWnEBuoi8Q0j75yiV35Hg4_Yx6lVUl845KenuprDik\n"},
      {"dwblSxIZaL86FhRxQyYiKz7QE2hfqOlffKs7sL57KCh=", 1, "invalid private key: dwblSxIZaL86FhRxQyYiKz7QE2hfqOlffKs7sL57KCh=\n"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25L", 1, "invalid private key: dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25L\n"},
  });
  EXPECT_EQ(test::run({kFenk, "x25519", "-x"}).exit_code, 2);
}

}  // namespace
