// Encrypted Client Hello through the real engine: curl -> SOCKS inbound of fenk -> freedom
// outbound with "security": "tls" and "echConfigList" -> our TLS server role holding the ECH
// key (an independent ECH server does not exist among Debian's packages). The server answers
// with the name it served and whether it opened the inner hello; it also keeps the first
// record from the wire, so the tests see which name an observer sees. The configuration comes
// as base64, from an HTTPS record that dnsmasq serves over UDP, or from one that unbound
// serves over DNS-over-HTTPS (cleartext HTTP/2 and TLS).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include "common/crypto/hpke.h"
#include "common/encoding/base64.h"
#include "app/dns/unbound_fixture.h"
#include "common/net/socket_conn.h"
#include "fenk_engine.h"
#include "support/harness.h"
#include "support/test_pki.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ech.h"

namespace vexlo::test {
namespace {

namespace tls = transport::internet::tls;
namespace hpke = common::crypto::hpke;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kInner = "secret.example";
constexpr std::string_view kPublic = "public.example";

struct Seen {
  std::string outer_sni;       // from the first record on the wire
  bool inner_on_wire = false;  // the inner name anywhere in it
  bool accepted = false;
  std::string served;  // the name the handshake served
  std::string error;
};

std::string WireSni(std::span<const uint8_t> msg) {
  tls::WireReader r(msg.subspan(std::min<size_t>(4, msg.size())));
  r.u16(), r.bytes(32), r.vec8(), r.vec16(), r.vec8();
  tls::WireReader e(r.vec16());
  while (e.ok() && !e.empty()) {
    uint16_t type = e.u16();
    tls::WireReader b(e.vec16());
    if (type != tls::ext::kServerName) continue;
    tls::WireReader l(b.vec16());
    l.u8();
    auto n = l.vec16();
    return std::string(n.begin(), n.end());
  }
  return "";
}

asio::awaitable<void> Answer(std::shared_ptr<tls::Conn> conn, Seen* seen) {
  if (auto e = co_await conn->Handshake()) {
    seen->error = e.String();
    co_return;
  }
  seen->accepted = conn->state().ech_accepted;
  seen->served = conn->state().server_name;
  std::string request;
  uint8_t buf[2048];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    auto r = co_await conn->Read(buf);
    request.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) co_return;
  }
  std::string body = "sni=" + seen->served + " ech=" + (seen->accepted ? "1" : "0");
  std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)co_await conn->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  (void)conn->Close();
}

// Our TLS server with an ECH key, one connection at a time on a thread of its own.
class EchSite {
 public:
  EchSite(const TempDir& pki, std::vector<tls::EchServerKey> keys) {
    options_.certificate_chain = PemCertificates(ReadFile(pki / "site.pem"));
    options_.key = std::make_shared<common::crypto::PrivateKey>(*common::crypto::PrivateKey::FromPem(ReadFile(pki / "site.key")));
    options_.ech_keys = std::move(keys);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchSite() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void Run() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      Seen s = Serve(fd);
      std::lock_guard l(mu_);
      seen_.push_back(std::move(s));
    }
  }
  // Peeks at the first record (the outer hello as an observer sees it), then serves TLS.
  Seen Serve(int fd) {
    Seen s;
    Bytes peek(5 + 16384);
    for (int i = 0; i < 500; ++i) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 20);
      ssize_t n = recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n >= 5 && static_cast<size_t>(n) >= 5 + (size_t{peek[3]} << 8 | peek[4])) {
        std::span<const uint8_t> record(peek.data(), static_cast<size_t>(n));
        s.outer_sni = WireSni(record.subspan(5));
        s.inner_on_wire = std::search(record.begin(), record.end(), kInner.begin(), kInner.end()) != record.end();
        break;
      }
      if (n == 0) break;
    }
    asio::io_context io;
    auto conn = tls::Conn::Server(std::make_shared<common::net::SocketConn>(io.get_executor(), fd, false), options_);
    asio::co_spawn(io, Answer(conn, &s), asio::detached);
    io.run_for(std::chrono::seconds(30));
    return s;
  }

  tls::ServerOptions options_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

struct Ech {
  Bytes list;
  std::vector<tls::EchServerKey> keys;
  std::string Base64() const { return common::encoding::Base64Encode({reinterpret_cast<const char*>(list.data()), list.size()}); }
};

Ech MakeEch() {
  auto kp = common::crypto::X25519KeyPair::Generate();
  std::pair<uint16_t, uint16_t> suite{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm};
  Bytes config = tls::MarshalEchConfig(5, kp.public_key, kPublic, 32, std::span(&suite, 1));
  // The server takes its key the way "echServerKeys" carries it.
  tls::EchServerKey key{Bytes(kp.private_key.begin(), kp.private_key.end()), config};
  auto keys = tls::ParseEchServerKeys(tls::MarshalEchServerKeys(std::span(&key, 1)));
  EXPECT_TRUE(keys.ok());
  return {tls::MarshalEchConfigList(std::span<const Bytes>(&config, 1)), keys.value_or(std::vector<tls::EchServerKey>{})};
}

std::string Outbound(const TempDir& pki, const std::string& ech) {
  return R"({"protocol": "freedom", "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {"serverName": ")" +
         std::string(kInner) + R"(", "fingerprint": "chrome", "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificateFile": ")" +
         pki / "ca.pem" + R"("}])" + ech + "}}}";
}

// The engine with the ECH settings `ech` (more tlsSettings members), and curl's result of one
// request to the site through it.
struct Fetch {
  std::unique_ptr<FenkEngine> engine;
  RunResult result;
  size_t seen_before = 0;  // connections the site had finished before this fetch
};
Fetch FetchThrough(const TempDir& pki, const std::string& ech, const EchSite& site, const std::string& loglevel = "warning",
                   std::vector<std::string> env = {}) {
  EngineDoc doc = EngineDoc().WithOutbound(Outbound(pki, ech)).WithLoglevel(loglevel);
  for (auto& e : env) doc.WithEnv(std::move(e));
  Fetch f{std::make_unique<FenkEngine>(doc), {}, site.seen().size()};
  EXPECT_TRUE(f.engine->ok()) << f.engine->log();
  f.result = run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(f.engine->port()),
                  "http://127.0.0.1:" + std::to_string(site.port()) + "/"});
  return f;
}

// The site's record of the connection that served the inner name during `f`. The site files
// a record only after closing the connection, which may be after curl has its answer.
std::optional<Seen> ServedConnection(const EchSite& site, const Fetch& f) {
  std::optional<Seen> found;
  WaitUntil([&] {
    auto seen = site.seen();
    for (size_t i = f.seen_before; i < seen.size(); ++i)
      if (seen[i].served == kInner) found = seen[i];
    return found.has_value();
  });
  return found;
}

// The fetch worked under ECH: the site served the inner name, and the hello on the wire
// named only the public name.
void ExpectInnerNameHidden(const Fetch& f, const EchSite& site) {
  ASSERT_EQ(f.result.exit_code, 0) << f.result.out << f.engine->log();
  EXPECT_EQ(f.result.out, "sni=secret.example ech=1");
  auto served = ServedConnection(site, f);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->outer_sni, kPublic);
  EXPECT_FALSE(served->inner_on_wire);
  EXPECT_TRUE(served->accepted);
}

class EchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveProgram("curl") && HaveProgram("openssl") && HaveProgram("dnsmasq"));
    ASSERT_TRUE(MakeCa(pki_.path()));
    ASSERT_TRUE(MakeLeaf(pki_.path(), {.name = "site", .san = "DNS:secret.example,DNS:public.example"}));
  }
  TempDir pki_;
};

// The inner hello reaches the server sealed: the server serves the inner name, while the
// hello on the wire names only the public name, from a base64 list and from dnsmasq's HTTPS
// record for the server name.
TEST_F(EchE2E, InnerNameServedAndHiddenOnTheWire) {
  Ech ech = MakeEch();
  EchSite site(pki_, ech.keys);
  // HTTPS record data: priority 1, target ".", the "ech" parameter (key 5).
  Bytes rdata = {0x00, 0x01, 0x00, 0x00, 0x05, static_cast<uint8_t>(ech.list.size() >> 8), static_cast<uint8_t>(ech.list.size())};
  rdata.insert(rdata.end(), ech.list.begin(), ech.list.end());
  std::string hex;
  for (uint8_t b : rdata) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  int dns_port = FreeUdpPort();
  Child dnsmasq({"dnsmasq", "-d", "-k", "--port=" + std::to_string(dns_port), "--listen-address=127.0.0.1", "--no-resolv", "--no-hosts",
                 "--dns-rr=secret.example,65," + hex},
                {}, pki_ / "dnsmasq.out");
  ASSERT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", dns_port); })) << dnsmasq.out();

  std::string forms[] = {ech.Base64(), "udp://127.0.0.1:" + std::to_string(dns_port)};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    auto f = FetchThrough(pki_, R"(, "echConfigList": ")" + form + "\"", site, "debug");
    ExpectInnerNameHidden(f, site);
  }
}

// The list from an HTTPS record that unbound serves over DNS-over-HTTPS: cleartext HTTP/2
// ("h2c://", with "echSockopt", whose mark and interface the kept connection to unbound
// carries) and TLS ("https://", unbound's certificate from a CA the engine is told to trust).
// The query name comes before "+".
TEST_F(EchE2E, ListFromDnsOverHttps) {
  ASSERT_TRUE(HaveProgram("ss"));
  Ech ech = MakeEch();
  EchSite site(pki_, ech.keys);
  std::string record = "  local-zone: \"ech.example.\" static\n  local-data: \"lookup.ech.example. 600 IN HTTPS 1 . ech=" + ech.Base64() + "\"\n";
  TempDir certs;
  app::dns::MakeCertificates(certs);
  app::dns::Unbound h2c(record);
  app::dns::Unbound https(record, certs / "leaf.pem", certs / "leaf.key");
  struct Case {
    std::string server, sockopt;
    int port;
  } cases[] = {
      {"h2c://127.0.0.1:" + std::to_string(h2c.h2c()) + "/dns-query", R"(, "echSockopt": {"mark": 42, "interface": "lo"})", h2c.h2c()},
      {"https://127.0.0.1:" + std::to_string(https.h2c()) + "/dns-query", "", https.h2c()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto f = FetchThrough(pki_, R"(, "echConfigList": "lookup.ech.example+)" + c.server + "\"" + c.sockopt, site, "debug",
                          {"SSL_CERT_FILE=" + (certs / "ca.pem")});
    ExpectInnerNameHidden(f, site);
    EXPECT_NE(f.engine->log().find("Get ECH config:" + ech.Base64()), std::string::npos) << f.engine->log();
    // The engine keeps its connection to the DNS server; the kernel shows its options.
    auto ss = run({"ss", "-tnie", "state", "established", "dst", "127.0.0.1:" + std::to_string(c.port)});
    ASSERT_EQ(ss.exit_code, 0) << ss.out;
    EXPECT_NE(ss.out.find("127.0.0.1:" + std::to_string(c.port)), std::string::npos) << ss.out;
    bool marked = ss.out.find("fwmark:0x2a") != std::string::npos && ss.out.find("127.0.0.1%lo:") != std::string::npos;
    EXPECT_EQ(marked, !c.sockopt.empty()) << ss.out;
    // The kept connection and its timers do not hold up a clean stop.
    EXPECT_EQ(f.engine->stop(), 0) << f.engine->log();
  }
  EXPECT_GE(h2c.Logged("lookup.ech.example. HTTPS IN"), 1) << h2c.log();
  EXPECT_GE(https.Logged("lookup.ech.example. HTTPS IN"), 1) << https.log();
}

// A DNS server that never answers: "full" makes the handshake fail (the invalid list), "half"
// goes on without ECH, so the server sees the real name in a plain hello.
TEST_F(EchE2E, UnreachableDnsFullFailsHalfGoesPlain) {
  Ech ech = MakeEch();
  EchSite site(pki_, ech.keys);
  std::string dead = "udp://127.0.0.1:" + std::to_string(FreeUdpPort());
  {
    auto f = FetchThrough(pki_, R"(, "echConfigList": ")" + dead + R"(", "echForceQuery": "full")", site, "info");
    EXPECT_NE(f.result.exit_code, 0) << f.result.out;
    const FenkEngine& e = *f.engine;
    EXPECT_TRUE(WaitUntil([&] { return e.log().find("Failed to query ECH DNS record for domain: secret.example at server: " + dead) != std::string::npos; }))
        << e.log();
    EXPECT_TRUE(WaitUntil([&] { return e.log().find("malformed ECHConfigList") != std::string::npos; })) << e.log();
    for (const auto& s : site.seen()) EXPECT_NE(s.served, kInner);
  }
  {
    auto f = FetchThrough(pki_, R"(, "echConfigList": ")" + dead + R"(", "echForceQuery": "half")", site);
    ASSERT_EQ(f.result.exit_code, 0) << f.result.out << f.engine->log();
    EXPECT_EQ(f.result.out, "sni=secret.example ech=0");
    auto served = ServedConnection(site, f);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->outer_sni, kInner);
  }
}

}  // namespace
}  // namespace vexlo::test
