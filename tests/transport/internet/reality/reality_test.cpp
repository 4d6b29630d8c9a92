// The REALITY client against independent vectors, against our own REALITY acceptor (which
// forwards strangers to a real TLS server), and its spider against nghttpd.
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/buf/io_errors.h"
#include "common/encoding/hex.h"
#include "common/json/json.h"
#include "common/net/socket_conn.h"
#include "support/reality_acceptor.h"
#include "support/subprocess.h"
#include "support/test_pki.h"
#include "transport/internet/reality/reality.h"
#include "transport/internet/reality/spider.h"
#include "support/paths.h"

using namespace vexlo;
namespace reality = vexlo::transport::internet::reality;
using vexlo::test::Child;
using vexlo::test::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& s) { return *common::encoding::HexDecode(s); }
std::string ToHex(std::span<const uint8_t> b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {k[c >> 4], k[c & 15]};
  return s;
}

// The test CA is the system's trust store of this program (as a browser's would be).
struct Pki {
  TempDir dir;
  Pki() {
    EXPECT_TRUE(vexlo::test::MakeCa(dir.path()));
    EXPECT_TRUE(vexlo::test::MakeLeaf(dir.path(), {.name = "leaf"}));
    EXPECT_TRUE(vexlo::test::MakeLeaf(dir.path(), {.name = "ed", .key = "ed25519"}));
    EXPECT_TRUE(vexlo::test::MakeLeaf(dir.path(), {.name = "self", .ca = ""}));
    EXPECT_TRUE(vexlo::test::MakeLeaf(dir.path(), {.name = "edself", .key = "ed25519", .ca = ""}));
    setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  }
};
const Pki& TestPki() {
  static Pki* p = new Pki();
  return *p;
}

// Results are not default-constructible: futures carry them in an optional.
template <class T>
asio::awaitable<std::optional<T>> Opt(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, Opt(std::move(a)), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return std::move(*f.get());
}

// Keeps `io` running until `cond` holds (or the generous patience runs out).
template <class F>
bool RunUntil(asio::io_context& io, F cond) {
  io.restart();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond() && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(50));
    io.restart();
  }
  return cond();
}

std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<common::net::Conn>> SocketPair(asio::io_context& io) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_shared<common::net::SocketConn>(io.get_executor(), fds[0], false),
          std::make_shared<common::net::SocketConn>(io.get_executor(), fds[1], false)};
}

const common::crypto::X25519KeyPair& ServerKey() {
  static auto k = common::crypto::X25519KeyPair::FromPrivate(common::crypto::Bytes32{7, 7, 7});
  return k;
}

reality::Config ClientConfig() {
  reality::Config c;
  c.fingerprint = "chrome";
  c.server_name = "test.example";
  c.public_key.assign(ServerKey().public_key.begin(), ServerKey().public_key.end());
  c.short_id = {0x01, 0x23};
  return c;
}

vexlo::test::RealityServerConfig ServerConfig(uint16_t fallback_port = 1) {
  vexlo::test::RealityServerConfig s;
  s.private_key = ServerKey().private_key;
  s.short_ids = {{0x01, 0x23}};
  s.server_names = {"test.example"};
  s.fallback_port = fallback_port;
  return s;
}

const common::net::Destination kDest = common::net::TCPDestination(common::net::ParseAddress("127.0.0.1"), common::net::Port(443));

struct Outcome {
  Result<std::shared_ptr<common::net::Conn>> client = Error::New("not run");
  Result<vexlo::test::RealityAccepted> server = Error::New("not run");
};

// One dial through a socket pair, the acceptor serving the other end. A failed dial's
// connection is closed here unless `spider` leaves it to the spider (which closes it when done).
Outcome Dial(asio::io_context& io, reality::Config client, vexlo::test::RealityServerConfig server, bool spider = false) {
  auto [a, b] = SocketPair(io);
  Outcome out;
  auto sf = asio::co_spawn(io, Opt(vexlo::test::AcceptReality(b, server)), asio::use_future);
  out.client = RunCo(io, [](std::shared_ptr<common::net::Conn> c, reality::Config cfg) -> asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> {
    auto r = co_await reality::UClient(nullptr, c, cfg, kDest);
    if (!r) co_return r.error();
    co_return std::shared_ptr<common::net::Conn>(*r);
  }(a, std::move(client)));
  if (!out.client && !spider) (void)a->Close();
  if (RunUntil(io, [&] { return sf.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
    out.server = std::move(*sf.get());
  return out;
}

}  // namespace

// Token and proof bytes equal those of @noble/curves, @noble/hashes and node's AES-GCM for
// fixed keys, randoms and times, with an X25519 and a hybrid X25519MLKEM768 share in the hello.
TEST(RealityToken, MatchesIndependentVectors) {
  auto doc = common::json::parse(vexlo::test::ReadFile(::vexlo::test::SourceDir() + "/tests/transport/internet/reality/vectors/token.json"));
  ASSERT_TRUE(doc.value);
  const auto& cases = doc.value->find("cases")->items();
  ASSERT_EQ(cases.size(), 2u);
  for (const auto& c : cases) {
    auto field = [&](const char* k) { return c.find(k)->text(); };
    SCOPED_TRACE(field("name"));
    Bytes hello = Hex(field("hello"));
    Bytes sid = Hex(field("short_id"));
    sid.resize(8);
    auto key = reality::SealSessionId(hello, Hex(field("client_private")), Hex(field("server_public")),
                                      static_cast<uint32_t>(*c.find("unix_time")->AsUint64()), sid);
    ASSERT_TRUE(key.ok()) << key.error().String();
    EXPECT_EQ(ToHex(*key), field("auth_key"));
    EXPECT_EQ(ToHex(hello), field("sealed_hello"));
    auto proof = reality::CertificateProof(*key, Hex(field("ed25519_public")));
    EXPECT_EQ(ToHex(proof), field("proof"));
    // The server's half opens it again: version 26.3.27, 0, the time, the short id.
    auto plain = reality::OpenSessionId(hello, *key);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(ToHex({plain->data(), 4}), "1a031b00");
    EXPECT_EQ(ToHex({plain->data() + 8, 8}), ToHex(sid));
    hello[100] ^= 1;  // the whole hello is authenticated
    EXPECT_FALSE(reality::OpenSessionId(hello, *key).ok());
  }
}

// Our acceptor opens the token and proves itself; the client verifies the proof (an Ed25519
// CertificateVerify that the Chrome hello does not advertise) and data flows both ways.
// With a HelloRetryRequest the retried hello keeps the sealed session id.
TEST(RealityHandshake, OwnServerIsVerified) {
  struct Case {
    const char* name;
    std::vector<uint16_t> groups;
    bool hrr;
  } cases[] = {{"hybrid share", {}, false}, {"x25519 only", {29}, false}, {"retry for P-256", {23}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto server = ServerConfig();
    server.groups = c.groups;
    auto out = Dial(io, ClientConfig(), server);
    ASSERT_TRUE(out.client.ok()) << out.client.error().String();
    ASSERT_TRUE(out.server.ok()) << out.server.error().String();
    ASSERT_FALSE(out.server->forwarded) << out.server->reason;
    EXPECT_EQ(ToHex(out.server->token).substr(0, 8), "1a031b00");
    EXPECT_EQ(ToHex(out.server->token).substr(16), "0123000000000000");
    EXPECT_EQ(out.server->conn->state().hello_retry, c.hrr);
    auto client = *out.client;
    auto srv = out.server->conn;
    std::string got = RunCo(io, [](std::shared_ptr<common::net::Conn> a, std::shared_ptr<common::net::Conn> b) -> asio::awaitable<std::string> {
      std::string msg = "ping over reality";
      co_await a->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
      uint8_t buf[64];
      auto r = co_await b->Read(buf);
      co_await b->Write({buf, r.n});
      auto r2 = co_await a->Read(buf);
      co_return std::string(reinterpret_cast<char*>(buf), r2.n);
    }(client, srv));
    EXPECT_EQ(got, "ping over reality");
    (void)client->Close();
    (void)srv->Close();
  }
}

// A client with the wrong key or short id is a stranger: the acceptor forwards it to the real
// site (openssl s_server). The client then checks that site's chain like a browser: a chain
// to a trusted root ends in "REALITY: processed invalid connection", an untrusted one fails
// the handshake itself.
TEST(RealityHandshake, StrangersReachTheRealSite) {
  ASSERT_TRUE(vexlo::test::HaveProgram("openssl"));
  const Pki& pki = TestPki();
  struct Case {
    const char* name;
    bool wrong_key;
    const char* leaf;
    const char* reason;
    const char* error;
  } cases[] = {
      {"wrong key", true, "leaf", "token", "REALITY: processed invalid connection"},
      {"wrong short id", false, "leaf", "short id", "REALITY: processed invalid connection"},
      {"untrusted site", true, "self", "token", "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = vexlo::test::FreeTcpPort();
    Child site({"openssl", "s_server", "-accept", std::to_string(port), "-tls1_3", "-www", "-cert",
                pki.dir / (std::string(c.leaf) + ".pem"), "-key", pki.dir / (std::string(c.leaf) + ".key")},
               {}, pki.dir / "s_server.log");
    ASSERT_TRUE(vexlo::test::WaitUntil([&] { return vexlo::test::TcpPortOpen("127.0.0.1", port); }));
    asio::io_context io;
    auto client = ClientConfig();
    if (c.wrong_key)
      client.public_key[0] ^= 1;
    else
      client.short_id[7] = 9;
    auto out = Dial(io, client, ServerConfig(static_cast<uint16_t>(port)));
    ASSERT_FALSE(out.client.ok());
    EXPECT_NE(out.client.error().String().find(c.error), std::string::npos) << out.client.error().String();
    ASSERT_TRUE(out.server.ok()) << out.server.error().String();
    EXPECT_TRUE(out.server->forwarded);
    EXPECT_EQ(out.server->reason, c.reason);
  }
}

// A leaf with an Ed25519 key whose signature is not the proof is an ordinary certificate:
// verified against the trust store (our own TLS server role signs with Ed25519 here).
TEST(RealityHandshake, Ed25519LeafWithoutProofIsCheckedAsCertificate) {
  const Pki& pki = TestPki();
  for (auto [leaf, error] : {std::pair{"ed", "REALITY: processed invalid connection"}, {"edself", "certificate"}}) {
    SCOPED_TRACE(leaf);
    asio::io_context io;
    auto [a, b] = SocketPair(io);
    auto der = vexlo::test::run({"sh", "-c", "openssl x509 -in '" + pki.dir / leaf + ".pem' -outform DER | od -An -v -tx1 | tr -d ' \\n'"});
    transport::internet::tls::ServerOptions so;
    so.certificate_chain = {Hex(der.out)};
    so.key = std::make_shared<common::crypto::PrivateKey>(*common::crypto::PrivateKey::FromPem(vexlo::test::ReadFile(pki.dir / (std::string(leaf) + ".key"))));
    auto server = transport::internet::tls::Conn::Server(b, so);
    auto sf = asio::co_spawn(io, server->Handshake(), asio::use_future);
    auto r = RunCo(io, reality::UClient(nullptr, a, ClientConfig(), kDest));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find(error), std::string::npos) << r.error().String();
    (void)a->Close();
    RunUntil(io, [&] { return sf.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }
}

TEST(RealityClient, LocalFailures) {
  struct Case {
    const char* name;
    std::function<void(reality::Config&)> edit;
    const char* error;
  } cases[] = {
      {"unsafe fingerprint", [](reality::Config& c) { c.fingerprint = "unsafe"; }, "REALITY: failed to get fingerprint"},
      {"unknown fingerprint", [](reality::Config& c) { c.fingerprint = "netscape"; }, "REALITY: failed to get fingerprint"},
      {"short public key", [](reality::Config& c) { c.public_key.resize(31); }, "REALITY: publicKey == nil"},
      {"all-zero public key", [](reality::Config& c) { c.public_key.assign(32, 0); }, "REALITY: SharedKey == nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = SocketPair(io);
    auto cfg = ClientConfig();
    c.edit(cfg);
    auto r = RunCo(io, reality::UClient(nullptr, a, cfg, kDest));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
  }
}

TEST(RealitySpider, FindLinks) {
  std::string body = R"(<a href="/one">x</a> <a href="https://test.example/two">)"
                     R"(<a href="relative"> <a href="/broken
"> <link href="/style.css"> href="h")";
  std::vector<std::string> got;
  for (auto l : reality::FindLinks(body)) got.emplace_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{"/one", "https://test.example/two", "/style.css", "h"}));
}

// Against the real site over HTTP/2 (nghttpd with a certificate of the trusted CA): the first
// GET for the configured path with the browser's navigation headers and the padding cookie,
// then a crawler's GET with the first URL as Referer; links without "." are learned.
TEST(RealitySpider, BrowsesTheRealSiteOverHttp2) {
  ASSERT_TRUE(vexlo::test::HaveProgram("nghttpd"));
  const Pki& pki = TestPki();
  TempDir www;
  vexlo::test::WriteFile(www / "start", R"(<a href="/next">n</a><a href="https://127.0.0.1/other">o</a><img href="/x.png">)");
  vexlo::test::WriteFile(www / "next", "next page");
  vexlo::test::WriteFile(www / "other", "other page");
  int port = vexlo::test::FreeTcpPort();
  Child site({"nghttpd", "-v", "--address=127.0.0.1", "-d", www.path(), std::to_string(port), pki.dir / "leaf.key", pki.dir / "leaf.pem"},
             {}, www / "nghttpd.log");
  ASSERT_TRUE(vexlo::test::WaitUntil([&] { return vexlo::test::TcpPortOpen("127.0.0.1", port); }));
  asio::io_context io;
  auto client = ClientConfig();
  client.public_key[0] ^= 1;
  client.spider_x = "/start";
  client.server_name = "127.0.0.1";  // a path set of its own (other tests visit test.example)
  client.spider_y = {3, 3, 1, 1, 1, 1, 0, 0, 0, 0};
  auto out = Dial(io, client, ServerConfig(static_cast<uint16_t>(port)), true);
  ASSERT_FALSE(out.client.ok());
  EXPECT_NE(out.client.error().String().find("REALITY: processed invalid connection"), std::string::npos);
  ASSERT_TRUE(out.server.ok());
  auto log = [&] { return vexlo::test::ReadFile(www / "nghttpd.log"); };
  auto count = [&](const std::string& s) {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(s); at != std::string::npos; at = l.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(RunUntil(io, [&] { return count(":method: GET") >= 2; })) << log();
  std::string l = log();
  for (const char* want : {":path: /start", ":authority: 127.0.0.1", "cookie: padding=000\n", "sec-fetch-mode: navigate",
                           "sec-fetch-dest: document", "upgrade-insecure-requests: 1", "user-agent: Mozilla/5.0",
                           "referer: https://127.0.0.1/start"})
    EXPECT_NE(l.find(want), std::string::npos) << want << "\n" << l;
  auto paths = reality::KnownPaths("127.0.0.1");
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/next", "/other", "/start"}));
}
