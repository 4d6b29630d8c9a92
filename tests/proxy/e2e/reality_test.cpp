// VLESS over REALITY through the real engine: curl -> SOCKS inbound -> VLESS + REALITY ->
// reality-test-server (our REALITY acceptor) -> tests/proxy/vless/vless_server.py -> nginx.
// Strangers (a wrong short id) are forwarded to openssl s_server, whose chain the client then
// checks before the dial fails; a site limited to TLS 1.2 is a stranger too. With the Vision
// flow the VLESS server is vless-test-server behind the same acceptor, and inner TLS goes direct.
// The ML-DSA-65 proof is signed per connection by node's @noble/post-quantum.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "fenk_engine.h"
#include "peers.h"
#include "support/reality_acceptor.h"
#include "support/subprocess.h"
#include "support/test_pki.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

const std::string kVlessScript = ::vexlo::test::SourceDir() + "/tests/proxy/vless/vless_server.py";
constexpr const char* kUUID = "6f1c1e94-4b52-4a8e-9a52-2d6c39b7f0a1";
constexpr const char* kShortId = "0123";

struct KeyPair {
  std::string priv, pub;
};

// A key pair from `fenk x25519`, and the same public key again from `fenk x25519 -i`.
KeyPair FenkKeys() {
  auto gen = run({::vexlo::test::BuildDir() + "/fenk", "x25519"});
  KeyPair k;
  bool ok = RE2::FullMatch(gen.out, "PrivateKey: ([A-Za-z0-9_-]{43})\nPublicKey: ([A-Za-z0-9_-]{43})\n", &k.priv, &k.pub);
  EXPECT_TRUE(ok) << gen.out;
  if (!ok) return {};
  auto again = run({::vexlo::test::BuildDir() + "/fenk", "x25519", "-i", k.priv});
  EXPECT_EQ(again.out, gen.out);
  return k;
}

// The server side: the VLESS server behind the REALITY acceptor.
struct RealityServer {
  TempDir dir;
  Child vless, reality;
  int port = 0;
  RealityServer(const KeyPair& keys, int fallback_port) {
    vless = Child({"python3", kVlessScript, dir / "vless.port", dir / "vless.log", kUUID}, {}, dir / "vless.out");
    if (!WaitUntil([&] { return !ReadFile(dir / "vless.port").empty(); })) return;
    reality = Child({::vexlo::test::BuildDir() + "/reality-test-server", dir / "port", dir / "reality.log", keys.priv, kShortId,
                     "test.example", std::to_string(fallback_port), ReadFile(dir / "vless.port")},
                    {}, dir / "reality.out");
    if (WaitUntil([&] { return !ReadFile(dir / "port").empty() || !reality.running(); }))
      port = std::atoi(ReadFile(dir / "port").c_str());
  }
  std::string log() const { return ReadFile(dir / "reality.log") + ReadFile(dir / "reality.out") + ReadFile(dir / "vless.log"); }
};

std::string Outbound(int port, const std::string& pub, const std::string& short_id, const std::string& flow = "",
                     const std::string& mldsa65_verify = "") {
  std::string verify = mldsa65_verify.empty() ? "" : R"(, "mldsa65Verify": ")" + mldsa65_verify + "\"";
  return R"({"protocol": "vless", "settings": {"address": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "id": ")" + kUUID +
         R"(", "encryption": "none", "flow": ")" + flow + R"("}, "streamSettings": {"network": "raw", "security": "reality", "realitySettings": {
         "serverName": "test.example", "fingerprint": "chrome", "password": ")" + pub + R"(", "shortId": ")" + short_id + "\"" + verify +
         "}}}";
}

// vless-test-server with the REALITY acceptor (strangers go to `fallback`), started with `extra`.
struct VisionServer {
  TempDir dir;
  Child child;
  int port = FreeTcpPort();
  VisionServer(const KeyPair& keys, int fallback, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {::vexlo::test::BuildDir() + "/vless-test-server", "--port", std::to_string(port), "--uuid", kUUID,
                                     "--log", dir / "log", "--security", "reality", "--reality-key", keys.priv, "--short-id", kShortId,
                                     "--server-name", "test.example", "--fallback", std::to_string(fallback)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = Child(argv, {}, dir / "out.log");
    if (!WaitUntil([&] { return TcpPortOpen("127.0.0.1", port) || !child.running(); }) || !child.running()) port = 0;
  }
  std::string log() const { return ReadFile(dir / "log") + ReadFile(dir / "out.log"); }
};

class RealityE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new Nginx(StartNginx());
    pki_ = new TempDir();
    ASSERT_TRUE(MakeCa(pki_->path()));
    ASSERT_TRUE(MakeLeaf(pki_->path(), {.name = "site"}));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete pki_;
    nginx_ = nullptr;
    pki_ = nullptr;
  }
  // openssl s_server as the site the server imitates, with a certificate of the test CA.
  static Child Site(int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port), "-www", "-cert", *pki_ / "site.pem",
                                     "-key", *pki_ / "site.key"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child c(argv, {}, *pki_ / ("s_server" + std::to_string(port) + ".log"));
    EXPECT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); }));
    return c;
  }
  static EngineDoc Doc(const std::string& outbound) {
    return EngineDoc().WithOutbound(outbound).WithLoglevel("info").WithEnv("SSL_CERT_FILE=" + *pki_ / "ca.pem");
  }
  static Nginx* nginx_;
  static TempDir* pki_;
};
Nginx* RealityE2E::nginx_ = nullptr;
TempDir* RealityE2E::pki_ = nullptr;

// 64 MiB of random bytes arrive sha256-exact through VLESS over REALITY.
TEST_F(RealityE2E, LargeBodyThroughReality) {
  ASSERT_TRUE(nginx_->ok);
  ASSERT_TRUE(HaveProgram("python3") && HaveProgram("curl") && HaveProgram("openssl"));
  auto keys = FenkKeys();
  int site_port = FreeTcpPort();
  Child site = Site(site_port);
  RealityServer server(keys, site_port);
  ASSERT_GT(server.port, 0) << server.log();
  ASSERT_EQ(run({"sh", "-c", "head -c 67108864 /dev/urandom > '" + nginx_->www + "/reality64.bin'"}).exit_code, 0);
  std::string want = Sha256File(nginx_->www + "/reality64.bin");
  FenkEngine e(Doc(Outbound(server.port, keys.pub, kShortId)));
  ASSERT_TRUE(e.ok()) << e.log();
  TempDir out;
  auto r = run({"curl", "-sS", "--fail", "--max-time", "300", "-o", out / "body", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()),
                "http://127.0.0.1:" + std::to_string(nginx_->port) + "/reality64.bin"});
  std::remove((nginx_->www + "/reality64.bin").c_str());
  EXPECT_EQ(r.exit_code, 0) << r.out << e.log() << server.log();
  EXPECT_EQ(Sha256File(out / "body"), want);
  EXPECT_NE(server.log().find("accepted"), std::string::npos) << server.log();
}

// A wrong short id makes the client a stranger: the server forwards it to the real site, the
// client checks that site's chain (trusted through SSL_CERT_FILE), runs the spider on the
// connection and fails the dial. A site that speaks only TLS 1.2 is a stranger too: the
// handshake completes in TLS 1.2 like a browser's would, and the dial fails the same way.
TEST_F(RealityE2E, FailuresReachTheLog) {
  ASSERT_TRUE(nginx_->ok);
  auto keys = FenkKeys();
  int site_port = FreeTcpPort();
  Child site = Site(site_port);
  int tls12_port = FreeTcpPort();
  Child tls12 = Site(tls12_port, {"-tls1_2"});
  RealityServer server(keys, site_port);
  ASSERT_GT(server.port, 0) << server.log();
  struct Case {
    const char* name;
    int port;
    std::string short_id;
    std::vector<std::string> log;
  } cases[] = {
      {"stranger", server.port, "4567",
       {"REALITY: received real certificate (potential MITM or redirection)", "REALITY: processed invalid connection"}},
      {"tls 1.2 site", tls12_port, kShortId,
       {"REALITY: received real certificate (potential MITM or redirection)", "REALITY: processed invalid connection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FenkEngine e(Doc(Outbound(c.port, keys.pub, c.short_id)));
    ASSERT_TRUE(e.ok()) << e.log();
    auto r = run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()),
                  "http://127.0.0.1:" + std::to_string(nginx_->port) + "/index.html"});
    EXPECT_NE(r.out, "hello from nginx\n");
    for (const auto& want : c.log)
      EXPECT_TRUE(WaitUntil([&] { return e.log().find(want) != std::string::npos; })) << want << "\n" << e.log();
  }
  EXPECT_NE(server.log().find("forwarded: short id"), std::string::npos) << server.log();
}


// VLESS + REALITY + Vision against vless-test-server behind the REALITY acceptor: a body
// arrives exact, and inner TLS 1.3 (curl to openssl s_server) goes direct both ways beneath
// the REALITY layer.
TEST_F(RealityE2E, VisionOverRealityGoesDirect) {
  ASSERT_TRUE(nginx_->ok);
  auto keys = FenkKeys();
  int site_port = FreeTcpPort();
  Child site = Site(site_port);
  VisionServer server(keys, site_port);
  auto slog = [&] { return server.log(); };
  ASSERT_GT(server.port, 0) << slog();
  FenkEngine e(Doc(Outbound(server.port, keys.pub, kShortId, "mirt-dobb-vision")).WithLoglevel("debug"));
  ASSERT_TRUE(e.ok()) << e.log();

  ASSERT_EQ(run({"sh", "-c", "head -c 16777216 /dev/urandom > '" + nginx_->www + "/vision16.bin'"}).exit_code, 0);
  std::string want = Sha256File(nginx_->www + "/vision16.bin");
  TempDir out;
  auto r = run({"curl", "-sS", "--fail", "--max-time", "300", "-o", out / "body", "-x",
                "socks5h://127.0.0.1:" + std::to_string(e.port()),
                "http://127.0.0.1:" + std::to_string(nginx_->port) + "/vision16.bin"});
  std::remove((nginx_->www + "/vision16.bin").c_str());
  ASSERT_EQ(r.exit_code, 0) << r.out << e.log() << slog();
  EXPECT_EQ(Sha256File(out / "body"), want);
  EXPECT_NE(slog().find("reality accepted"), std::string::npos) << slog();

  int inner_port = FreeTcpPort();
  Child inner = Site(inner_port, {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"});
  auto tls = run({"curl", "-sS", "--fail", "--max-time", "120", "-x", "socks5://127.0.0.1:" + std::to_string(e.port()),
                  "--cacert", *pki_ / "ca.pem", "--resolve", "test.example:" + std::to_string(inner_port) + ":127.0.0.1",
                  "https://test.example:" + std::to_string(inner_port) + "/"});
  EXPECT_EQ(tls.exit_code, 0) << tls.out << e.log() << slog();
  EXPECT_NE(tls.out.find("TLS_AES_128_GCM_SHA256"), std::string::npos) << tls.out;
  EXPECT_TRUE(WaitUntil([&] { return slog().find("closed uplink-direct downlink-direct") != std::string::npos; }))
      << slog();
  EXPECT_NE(e.log().find("Vision reader switched to the raw connection after "), std::string::npos) << e.log();
}

// With "mldsa65Verify" the client also checks the ML-DSA-65 signature in the leaf's first
// extension, which the server makes per connection over the HMAC proof continued with both
// hellos (node's @noble/post-quantum signs). The right key's proofs pass on every connection;
// a proof by another key, the first connection's proof sent again on the next, or no proof at
// all leave the leaf to the ordinary certificate check, which fails the handshake.
TEST_F(RealityE2E, MlDsa65ProofIsChecked) {
  ASSERT_TRUE(nginx_->ok);
  ASSERT_TRUE(HaveProgram("node") && HaveProgram("curl"));
  const std::string seed(64, 'a'), other_seed(64, 'b');
  const std::string pub = NodeMlDsa65Public(seed), other_pub = NodeMlDsa65Public(other_seed);
  ASSERT_EQ(pub.size(), 2603u) << "node or tests/support/mldsa65_signer/node_modules missing: run scripts/setup.sh";
  ASSERT_EQ(other_pub.size(), 2603u);
  auto keys = FenkKeys();
  int site_port = FreeTcpPort();
  Child site = Site(site_port);
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    std::string verify;
    std::vector<bool> passes;  // one request (one connection) each
  } cases[] = {
      {"right key", {"--mldsa65-seed", seed}, pub, {true, true}},
      {"other key", {"--mldsa65-seed", other_seed}, pub, {false}},
      {"proof of another connection", {"--mldsa65-seed", seed, "--mldsa65-replay"}, pub, {true, false}},
      {"no proof", {}, pub, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisionServer server(keys, site_port, c.server_args);
    ASSERT_GT(server.port, 0) << server.log();
    FenkEngine e(Doc(Outbound(server.port, keys.pub, kShortId, "", c.verify)));
    ASSERT_TRUE(e.ok()) << e.log();
    for (bool pass : c.passes) {
      auto r = run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()),
                    "http://127.0.0.1:" + std::to_string(nginx_->port) + "/index.html"});
      EXPECT_EQ(r.out == "hello from nginx\n", pass) << r.out << e.log() << server.log();
    }
    // A refused proof leaves the self-issued leaf to the ordinary check, which fails the handshake.
    const std::string refused = "REALITY handshake with tcp:127.0.0.1:" + std::to_string(server.port) +
                                " failed: transport/internet/tls: x509: self-signed certificate";
    bool want_refused = std::find(c.passes.begin(), c.passes.end(), false) != c.passes.end();
    EXPECT_EQ(e.log().find(refused) != std::string::npos, want_refused) << e.log();
    // Never taken for the real site: the dial failed in the handshake itself.
    EXPECT_EQ(e.log().find("REALITY: received real certificate"), std::string::npos) << e.log();
  }
}

}  // namespace
}  // namespace vexlo::test
