// Encrypted Client Hello between our client and our server role: acceptance with and without
// HelloRetryRequest for each profile and AEAD, rejection with retry configurations and the
// public name's certificate check, configuration lists that cannot be used, the inner hello's
// encoding, and the lookup rules of "echConfigList" / "echForceQuery".
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/crypto/hpke.h"
#include "common/encoding/base64.h"
#include "support/engine.h"
#include "tls_fixture.h"
#include "transport/internet/tls/ech.h"
#include "transport/internet/tls/ech_query.h"
#include "common/task/io_pool.h"
#include "transport/internet/doh/client.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/tls/tls.h"

using namespace vexlo;
using namespace vexlo::test::tls_fixture;
namespace hpke = vexlo::common::crypto::hpke;
using vexlo::transport::internet::SocketConfig;

namespace {

constexpr std::string_view kInner = "secret.example";
constexpr std::string_view kPublic = "public.example";

struct EchKeys {
  Bytes list;
  std::vector<EchServerKey> server;
};

EchKeys MakeEch(uint8_t config_id, std::vector<std::pair<uint16_t, uint16_t>> suites, uint8_t seed = 1,
                std::string_view public_name = kPublic) {
  auto kp = hpke::DeriveKeyPair(std::vector<uint8_t>(32, seed));
  Bytes config = MarshalEchConfig(config_id, kp.public_key, public_name, 32, suites);
  return {MarshalEchConfigList(std::span<const Bytes>(&config, 1)), {{Bytes(kp.private_key.begin(), kp.private_key.end()), config}}};
}

// Leaves for the ECH names: both names, and the inner name only.
const Pki& EchPki() {
  static const Pki& pki = []() -> const Pki& {
    const Pki& p = TestPki();
    EXPECT_TRUE(vexlo::test::MakeLeaf(p.dir.path(), {.name = "both", .san = "DNS:secret.example,DNS:public.example"}));
    EXPECT_TRUE(vexlo::test::MakeLeaf(p.dir.path(), {.name = "inneronly", .san = "DNS:secret.example"}));
    return p;
  }();
  return pki;
}

asio::awaitable<void> Serve(std::shared_ptr<Conn> server, Status* err, bool* done) {
  *err = co_await server->Handshake();
  *done = true;
  if (*err) co_return;
  uint8_t buf[64];
  auto r = co_await server->Read(buf);
  if (r.err) co_return;
  std::string reply = "sni=" + server->state().server_name;
  (void)co_await server->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
}

asio::awaitable<Status> Ask(std::shared_ptr<Conn> client, std::string* reply) {
  if (auto e = co_await client->Handshake()) co_return e;
  const uint8_t hi[] = {'h', 'i'};
  if (auto w = co_await client->Write(hi); w.err) co_return w.err;
  uint8_t buf[128];
  auto r = co_await client->Read(buf);
  if (r.err) co_return r.err;
  reply->assign(reinterpret_cast<char*>(buf), r.n);
  co_return Status{};
}

asio::awaitable<void> AskInto(std::shared_ptr<Conn> client, std::string* reply, Status* err, bool* done) {
  *err = co_await Ask(client, reply);
  *done = true;
}

struct Outcome {
  Status err;
  std::string reply;
  Status server_err;
  HandshakeState client, server;
  Bytes outer_hello;
};

Outcome Exchange(ClientOptions co, ServerOptions so) {
  asio::io_context io;
  auto p = SocketPair(io);
  auto server = Conn::Server(p.b, std::move(so));
  auto client = Conn::Client(p.a, std::move(co));
  Outcome o;
  bool served = false, asked = false;
  asio::co_spawn(io, Serve(server, &o.server_err, &served), asio::detached);
  asio::co_spawn(io, AskInto(client, &o.reply, &o.err, &asked), asio::detached);
  for (int i = 0; i < 600 && !asked; ++i) io.run_one_for(std::chrono::milliseconds(100));
  (void)client->Close();
  (void)p.a->Close();  // also when the client failed before its handshake began
  for (int i = 0; i < 100 && !served; ++i) io.run_one_for(std::chrono::milliseconds(100));
  o.client = client->state();
  o.server = server->state();
  o.outer_hello = client->ClientHello().raw;
  return o;
}

// The SNI of a ClientHello message.
std::string HelloSni(std::span<const uint8_t> msg) {
  WireReader r(msg.subspan(4));
  r.u16(), r.bytes(32), r.vec8(), r.vec16(), r.vec8();
  WireReader e(r.vec16());
  while (e.ok() && !e.empty()) {
    uint16_t type = e.u16();
    WireReader b(e.vec16());
    if (type != ext::kServerName) continue;
    WireReader l(b.vec16());
    l.u8();
    auto n = l.vec16();
    return std::string(n.begin(), n.end());
  }
  return "";
}

bool Contains(std::span<const uint8_t> hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

ClientOptions EchClient(const char* fingerprint, Bytes list) {
  ClientOptions co{.server_name = std::string(kInner), .profile = *LookupFingerprint(fingerprint)};
  VerifySettings v;
  v.server_name = std::string(kInner);
  v.pool = EchPki().Pool();
  co.verify = Verifier(v);
  co.ech_config_list = std::move(list);
  return co;
}

}  // namespace

// The server opens the inner hello and answers it: the inner name is served and verified,
// while the outer hello on the wire shows only the public name. With a HelloRetryRequest
// (the server takes only P-384) the second pair of hellos is sealed with the same context.
TEST(Ech, AcceptedForEachProfileSuiteAndRetry) {
  const Pki& pki = EchPki();
  struct Case {
    const char* fingerprint;
    uint16_t aead;
    bool retry;
  } cases[] = {
      {"chrome", hpke::kAeadAes128Gcm, false},  {"firefox", hpke::kAeadAes256Gcm, false},
      {"unsafe", hpke::kAeadChaCha20Poly1305, false}, {"chrome", hpke::kAeadChaCha20Poly1305, true},
      {"firefox", hpke::kAeadAes128Gcm, true},  {"unsafe", hpke::kAeadAes256Gcm, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fingerprint) + " aead " + std::to_string(c.aead) + (c.retry ? " retry" : ""));
    auto keys = MakeEch(7, {{hpke::kKdfHkdfSha256, 0x0009}, {hpke::kKdfHkdfSha256, c.aead}});
    ServerOptions so = LeafServerOptions(pki, "both");
    so.ech_keys = keys.server;
    if (c.retry) so.groups = {group::kP384};
    auto o = Exchange(EchClient(c.fingerprint, keys.list), so);
    ASSERT_FALSE(o.err) << o.err.String() << " / server: " << o.server_err.String();
    EXPECT_EQ(o.reply, "sni=secret.example");
    EXPECT_TRUE(o.client.ech_accepted);
    EXPECT_TRUE(o.server.ech_accepted);
    EXPECT_EQ(o.client.hello_retry, c.retry);
    EXPECT_EQ(o.client.server_name, kInner);
    EXPECT_EQ(HelloSni(o.outer_hello), kPublic);
    EXPECT_FALSE(Contains(o.outer_hello, kInner));
    EXPECT_EQ(HelloSni(o.client.client_hello), kInner);  // the inner hello is the transcript's
    EXPECT_EQ(o.client.client_hello, o.server.client_hello);
  }
}

// A server without the client's key rejects: the handshake completes for the public name and
// then fails, with the server's configurations offered for a retry; a certificate that does
// not cover the public name fails the handshake as a certificate error instead. The client's
// check is the one BuildClientOptions builds.
TEST(Ech, RejectedChecksThePublicNameAndOffersRetryConfigs) {
  const Pki& pki = EchPki();
  auto ours = MakeEch(7, {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}}, 1);
  auto theirs = MakeEch(7, {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}}, 2);
  Config config;
  config.server_name = std::string(kInner);
  config.disable_system_root = true;
  config.certificate.push_back({.certificate = vexlo::test::ReadFile(pki.dir / "ca.pem"), .usage = Certificate::Usage::AuthorityVerify});
  struct Case {
    const char* leaf;
    std::string want;
  } cases[] = {{"both", "server rejected ECH (retry configurations offered)"}, {"inneronly", "x509: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    auto co = BuildClientOptions(config, common::net::Destination());
    ASSERT_TRUE(co.ok()) << co.error().String();
    co->ech_config_list = ours.list;
    ServerOptions so = LeafServerOptions(pki, c.leaf);
    so.ech_keys = theirs.server;
    auto o = Exchange(*co, so);
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err.String().find(c.want), std::string::npos) << o.err.String();
    EXPECT_TRUE(o.client.ech_rejected);
    EXPECT_FALSE(o.server.ech_accepted);
    EXPECT_EQ(o.server.server_name, kPublic);
    if (std::string(c.leaf) == "both") {
      EXPECT_EQ(o.client.ech_retry_configs, theirs.list);
    }
  }
}

// Lists the client cannot use fail the handshake before anything is sent; versions other
// than ours are skipped over.
TEST(Ech, UnusableListsFailTheHandshake) {
  const Pki& pki = EchPki();
  auto good = MakeEch(3, {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}});
  Bytes other_version = {0x00, 0x08, 0xfe, 0x0a, 0x00, 0x04, 1, 2, 3, 4};
  Bytes skipped_then_good = {0, 0};
  skipped_then_good.insert(skipped_then_good.end(), other_version.begin() + 2, other_version.end());
  skipped_then_good.insert(skipped_then_good.end(), good.list.begin() + 2, good.list.end());
  size_t body = skipped_then_good.size() - 2;
  skipped_then_good[0] = static_cast<uint8_t>(body >> 8), skipped_then_good[1] = static_cast<uint8_t>(body);
  struct Case {
    std::string name;
    Bytes list;
    std::string want;  // empty: accepted
  } cases[] = {
      {"the invalid marker list", Bytes(std::begin(kInvalidEchConfigList), std::end(kInvalidEchConfigList)), "malformed ECHConfigList"},
      {"only another version", other_version, "no supported ECH configurations"},
      {"unsupported suite", MakeEch(3, {{hpke::kKdfHkdfSha256, 0x0004}}).list, "no supported ECH configurations"},
      {"truncated", Bytes(good.list.begin(), good.list.end() - 1), "malformed ECHConfigList"},
      {"another version skipped", skipped_then_good, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions so = LeafServerOptions(pki, "both");
    so.ech_keys = good.server;
    auto o = Exchange(EchClient("chrome", c.list), so);
    if (c.want.empty()) {
      ASSERT_FALSE(o.err) << o.err.String();
      EXPECT_TRUE(o.server.ech_accepted);
      continue;
    }
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err.String().find(c.want), std::string::npos) << o.err.String();
    EXPECT_TRUE(o.outer_hello.empty());
  }
}

// The encoded inner hello drops the session id and pads to a multiple of 32 that hides the
// name's length up to maximum_name_length; decoding restores the session id and refuses
// non-zero padding.
TEST(Ech, InnerHelloEncoding) {
  for (size_t name_len : {0, 1, 14, 31, 40}) {
    Bytes msg;
    WireWriter w(msg);
    w.u8(1);
    auto body = w.Open(3);
    w.u16(0x0303);
    w.bytes(Bytes(32, 0xaa));
    auto sid = w.Open(1);
    w.bytes(Bytes(32, 0x55));
    w.Close(sid);
    w.u16(2), w.u16(0x1301);
    w.u8(1), w.u8(0);
    auto exts = w.Open(2);
    w.u16(0), w.u16(static_cast<uint16_t>(name_len));
    w.bytes(Bytes(name_len, 'n'));
    w.Close(exts);
    w.Close(body);
    Bytes enc;
    EncodeInnerHello(msg, name_len, 32, enc);
    EXPECT_EQ(enc.size() % 32, 0u) << name_len;
    size_t unpadded = msg.size() - 4 - 32, min_pad = name_len ? (name_len < 32 ? 32 - name_len : 0) : 32 + 9;
    EXPECT_GE(enc.size(), unpadded + min_pad);
    EXPECT_LT(enc.size(), unpadded + min_pad + 32);
    auto back = DecodeInnerHello(enc, Bytes(32, 0x55));
    ASSERT_TRUE(back.ok()) << back.error().String();
    EXPECT_EQ(*back, msg);
    enc.back() = 1;
    EXPECT_FALSE(DecodeInnerHello(enc, Bytes(32, 0x55)).ok());
  }
}

// "echConfigList" and "echForceQuery": every error text, and the final rule that "full" turns
// a failure or an empty result into the invalid list while "half" and "none" go on without.
TEST(Ech, LookupRules) {
  auto good = MakeEch(3, {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}});
  std::string b64 = common::encoding::Base64Encode({reinterpret_cast<const char*>(good.list.data()), good.list.size()});
  // A UDP port nobody answers on: the query fails (refused or after its deadline).
  std::string dead = "udp://127.0.0.1:" + std::to_string(vexlo::test::FreeUdpPort());
  struct Case {
    std::string list, force, server_name;
    std::string error;  // of LookupEch; empty: the list is `good`
    Bytes applied;      // ApplyEch's list
  } cases[] = {
      {b64, "", "a.example", "", good.list},
      {b64, "sometimes", "a.example", "Invalid ECHForceQuery: sometimes", {}},
      {"%%%", "half", "a.example", "Failed to unmarshal ECHConfigList: ", {}},
      {"a+b+" + dead, "half", "a.example", "Invalid ECH DNS server format: a+b+" + dead, {}},
      {dead, "full", "192.0.2.1",
       "Using DNS for ECH Config needs serverName or use Server format example.com+https://1.1.1.1/dns-query",
       Bytes(std::begin(kInvalidEchConfigList), std::end(kInvalidEchConfigList))},
      {"udp://no port:x", "full", "a.example", "failed to parse udp dns server no port:x for ECH: ",
       Bytes(std::begin(kInvalidEchConfigList), std::end(kInvalidEchConfigList))},
      {"b.example+" + dead, "full", "192.0.2.1", "Failed to query ECH DNS record for domain: b.example at server: " + dead,
       Bytes(std::begin(kInvalidEchConfigList), std::end(kInvalidEchConfigList))},
      {"c.example+" + dead, "none", "", "Failed to query ECH DNS record for domain: c.example at server: " + dead, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.force);
    ClearEchCacheForTest();
    Config config;
    config.ech_config_list = c.list;
    config.ech_force_query = c.force;
    auto looked = vexlo::test::RunOnPool([&] { return LookupEch(config, c.server_name); });
    if (c.error.empty()) {
      ASSERT_TRUE(looked.ok()) << looked.error().String();
      EXPECT_EQ(*looked, good.list);
    } else {
      ASSERT_FALSE(looked.ok());
      EXPECT_NE(looked.error().String().find(c.error), std::string::npos) << looked.error().String();
    }
    ClearEchCacheForTest();
    EXPECT_EQ(vexlo::test::RunOnPool([&] { return ApplyEch(config, c.server_name); }), c.applied);
  }
  ClearEchCacheForTest();
}

namespace {

size_t CountLines(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

}  // namespace

// The HTTPS-record cache against dnsmasq, on a clock the test moves: a fresh record is served
// from the cache; one expired less than 4 hours ago is served at once while one background
// query refreshes it; one expired longer ago is queried again first. A "full" failure is not
// kept (the next dial asks again), a "none" failure is.
TEST(Ech, RecordCacheAgainstDnsmasq) {
  ASSERT_TRUE(vexlo::test::HaveProgram("dnsmasq"));
  auto good = MakeEch(3, {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}});
  Bytes rdata = {0x00, 0x01, 0x00, 0x00, 0x05, static_cast<uint8_t>(good.list.size() >> 8), static_cast<uint8_t>(good.list.size())};
  rdata.insert(rdata.end(), good.list.begin(), good.list.end());
  std::string hex;
  for (uint8_t b : rdata) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  vexlo::test::TempDir dir;
  int port = vexlo::test::FreeUdpPort();
  vexlo::test::Child dnsmasq({"dnsmasq", "-d", "-k", "--port=" + std::to_string(port), "--listen-address=127.0.0.1", "--no-resolv",
                              "--no-hosts", "--log-queries", "--log-facility=" + (dir / "dnsmasq.log"), "--dns-rr=cache.example,65," + hex},
                             {}, dir / "dnsmasq.out");
  ASSERT_TRUE(vexlo::test::WaitUntil([&] { return vexlo::test::TcpPortOpen("127.0.0.1", port); })) << dnsmasq.out();
  auto count = [&] {
    std::string log = vexlo::test::ReadFile(dir / "dnsmasq.log");
    size_t n = 0;
    for (size_t at = log.find("query[HTTPS] cache.example"); at != std::string::npos; at = log.find("query[HTTPS] cache.example", at + 1)) ++n;
    return n;
  };

  static std::atomic<int64_t> offset_s{0};
  const auto base = std::chrono::steady_clock::now();
  SetEchClockForTest([base] { return base + std::chrono::seconds(offset_s.load()); });
  ClearEchCacheForTest();
  std::string server = "udp://127.0.0.1:" + std::to_string(port);
  auto query = [&](std::string name, std::string srv, std::string mode) {
    return vexlo::test::RunOnPool([&] { return QueryRecord(name, srv, mode); });
  };

  // dnsmasq gives its local records TTL 0: the record lives the default 300 s.
  auto r = query("cache.example", server, "full");
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(*r, good.list);
  ASSERT_TRUE(vexlo::test::WaitUntil([&] { return count() == 1; })) << vexlo::test::ReadFile(dir / "dnsmasq.log");
  offset_s = 299;
  EXPECT_EQ(query("cache.example", server, "full").value_or(Bytes{}), good.list);
  offset_s = 301 + 3600;  // stale within the window: served now, refreshed behind
  EXPECT_EQ(query("cache.example", server, "full").value_or(Bytes{}), good.list);
  EXPECT_TRUE(vexlo::test::WaitUntil([&] { return count() == 2; })) << vexlo::test::ReadFile(dir / "dnsmasq.log");
  // dnsmasq logs the question before the refresh has stored its answer: the record is fresh
  // once a lookup is a cache hit.
  EXPECT_TRUE(vexlo::test::WaitUntil([&] {
    vexlo::test::LogCapture log;
    (void)query("cache.example", server, "full");
    return CountLines(log.lines(), "Cache hit for domain: cache.example") == 1;
  }));
  offset_s = 3901 + 300 + 4 * 3600 + 1;  // the refreshed record expired more than 4 hours ago
  {
    vexlo::test::LogCapture log;
    EXPECT_EQ(query("cache.example", server, "full").value_or(Bytes{}), good.list);
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(CountLines(log.lines(), "Trying to query ECH config for domain: cache.example with ECH server: " + server), 1u);
  }

  std::string dead = "udp://127.0.0.1:" + std::to_string(vexlo::test::FreeUdpPort());
  for (const char* mode : {"full", "none"}) {
    SCOPED_TRACE(mode);
    vexlo::test::LogCapture log;
    EXPECT_FALSE(query("cache.example", dead, mode).ok());
    EXPECT_FALSE(query("cache.example", dead, mode).ok());
    size_t asked = CountLines(log.lines(), "Trying to query ECH config for domain: cache.example with ECH server: " + dead);
    EXPECT_EQ(asked, std::string(mode) == "full" ? 2u : 1u);
    EXPECT_EQ(CountLines(log.lines(), "Cache hit for domain: cache.example"), std::string(mode) == "full" ? 0u : 1u);
  }
  SetEchClockForTest(nullptr);
  ClearEchCacheForTest();
}

namespace {

// nginx answering every request with 404 over cleartext HTTP/2; its access log has one line
// per request: the connection's number, then the request's method, protocol, Content-Length
// and headers.
class Nginx404 {
 public:
  Nginx404() : port_(vexlo::test::FreeTcpPort()) {
    EXPECT_TRUE(vexlo::test::HaveProgram("nginx"));
    vexlo::test::run({"mkdir", "-p", dir_ / "tmp"});
    vexlo::test::WriteFile(
        dir_ / "nginx.conf",
        "user root;\nworker_processes 1;\npid " + (dir_ / "nginx.pid") + ";\nerror_log " + (dir_ / "error.log") +
            ";\ndaemon off;\nevents {}\nhttp {\n"
            "  log_format doh '$connection|$request_method|$server_protocol|$content_length|$http_accept|$http_content_type|"
            "$http_x_padding|$http_sec_fetch_mode|$http_sec_fetch_dest|$http_sec_fetch_site|$http_priority|$http_cache_control|"
            "$http_pragma|$http_user_agent';\n"
            "  access_log " + (dir_ / "access.log") + " doh;\n  client_body_temp_path " + (dir_ / "tmp") + ";\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " http2;\n    location / { return 404; }\n  }\n}\n");
    child_ = vexlo::test::Child({"nginx", "-c", dir_ / "nginx.conf"}, {}, dir_ / "stdout.log");
    EXPECT_TRUE(vexlo::test::WaitUntil([&] { return vexlo::test::TcpPortOpen("127.0.0.1", port_); })) << child_.out();
  }
  int port() const { return port_; }
  // nginx's worker, the process that serves the connections.
  pid_t worker() const {
    std::string pid = std::to_string(child_.pid());
    std::string children = vexlo::test::ReadFile("/proc/" + pid + "/task/" + pid + "/children");
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
  }
  // Whether a connection to nginx is established.
  bool Connected() const {
    auto ss = vexlo::test::run({"ss", "-tn", "state", "established", "dst", "127.0.0.1:" + std::to_string(port_)});
    return ss.out.find("127.0.0.1:" + std::to_string(port_)) != std::string::npos;
  }
  std::string Url() const { return "h2c://127.0.0.1:" + std::to_string(port_) + "/dns-query"; }
  std::string log() const { return vexlo::test::ReadFile(dir_ / "access.log"); }
  // The logged requests, once there are `n` of them.
  std::vector<std::vector<std::string>> Requests(size_t n) const {
    std::vector<std::vector<std::string>> lines;
    (void)vexlo::test::WaitUntil([&] {
      lines.clear();
      std::string text = log();
      for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::vector<std::string> fields;
        std::string line = text.substr(at, end - at);
        for (size_t f = 0, bar;; f = bar + 1) {
          bar = line.find('|', f);
          fields.push_back(line.substr(f, bar == std::string::npos ? std::string::npos : bar - f));
          if (bar == std::string::npos) break;
        }
        lines.push_back(std::move(fields));
      }
      return lines.size() >= n;
    });
    return lines;
  }

 private:
  vexlo::test::TempDir dir_;
  int port_;
  vexlo::test::Child child_;
};

}  // namespace

// The DNS-over-HTTPS request as a real HTTP/2 server (nginx) sees it. A "full" failure is not
// kept, so every lookup is one request, all on the one connection of the client for that
// server and socket settings; other socket settings get a client (and a connection) of their
// own. The DNS message carries 100-299 bytes of EDNS0 padding; the "X-Padding" header 124-1248
// base-62 characters (100-999 bytes under HTTP/2's Huffman code); the browser's "fetch"
// headers come along; a status other than 200 fails the query.
TEST(Ech, DohRequestAsNginxSeesIt) {
  Nginx404 nginx;
  ClearEchCacheForTest();
  auto marked = std::make_shared<SocketConfig>();
  marked->mark = 42;
  constexpr int kPlain = 8;
  for (int i = 0; i <= kPlain; ++i) {
    std::shared_ptr<const SocketConfig> sockopt;
    if (i == kPlain) sockopt = marked;
    auto r = vexlo::test::RunOnPool([&] { return QueryRecord("pad.example", nginx.Url(), "full", sockopt); });
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find("query failed with response code:404"), std::string::npos) << r.error().String();
  }
  ClearEchCacheForTest();

  auto lines = nginx.Requests(kPlain + 1);
  ASSERT_EQ(lines.size(), size_t{kPlain + 1}) << nginx.log();
  std::set<size_t> paddings;
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 14u);
    EXPECT_EQ(f[1], "POST");
    EXPECT_EQ(f[2], "HTTP/2.0");
    // Header 12, "pad.example." 13, type and class 4, the OPT record 11, the option's head 4.
    size_t padding = std::stoul(f[3]) - 44;
    EXPECT_GE(padding, 100u);
    EXPECT_LE(padding, 299u);
    paddings.insert(padding);
    EXPECT_EQ(f[4], "application/dns-message");
    EXPECT_EQ(f[5], "application/dns-message");
    EXPECT_GE(f[6].size(), 124u);
    EXPECT_LE(f[6].size(), 1248u);
    EXPECT_TRUE(std::all_of(f[6].begin(), f[6].end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) << f[6];
    EXPECT_EQ(f[7], "cors");
    EXPECT_EQ(f[8], "empty");
    EXPECT_EQ(f[9], "same-origin");
    EXPECT_EQ(f[10], "u=1, i");
    EXPECT_EQ(f[11], "no-cache");
    EXPECT_EQ(f[12], "no-cache");
    EXPECT_TRUE(f[13].starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/")) << f[13];
  }
  EXPECT_GT(paddings.size(), 1u);
  for (int i = 1; i < kPlain; ++i) EXPECT_EQ(lines[i][0], lines[0][0]) << "request " << i << " on another connection";
  EXPECT_NE(lines[kPlain][0], lines[0][0]) << "other socket settings share the connection";
}

namespace {

std::shared_ptr<vexlo::transport::internet::doh::Client> DohClientOf(const Nginx404& nginx, std::chrono::milliseconds idle,
                                                                      std::chrono::milliseconds read_idle) {
  namespace doh = vexlo::transport::internet::doh;
  auto url = doh::SplitUrl(nginx.Url());
  EXPECT_TRUE(url.ok());
  auto settings = doh::SettingsFor(false, url.value_or(doh::Url{}), [](vexlo::common::net::Destination d) {
    return vexlo::transport::internet::DefaultSystemDialer::Instance().Dial(std::nullopt, std::move(d), nullptr);
  });
  EXPECT_TRUE(settings.ok());
  settings->idle_timeout = idle;
  settings->read_idle_timeout = read_idle;
  settings->ping_timeout = std::chrono::milliseconds(300);
  settings->executor = vexlo::common::task::IoPool::Default().Next();
  return doh::Client::New(std::move(*settings));
}

Result<vexlo::transport::internet::doh::Reply> PostEmpty(const std::shared_ptr<vexlo::transport::internet::doh::Client>& client) {
  return vexlo::test::RunOnPool([&] { return client->Post({0, 0, 0, 0}, std::chrono::steady_clock::now() + std::chrono::seconds(30)); });
}

}  // namespace

// A DoH client closes a connection that stayed idle for its idle timeout (the kernel shows no
// connection to the server any more) and opens a new one for the next exchange.
TEST(Ech, DohClientClosesIdleConnections) {
  ASSERT_TRUE(vexlo::test::HaveProgram("ss"));
  Nginx404 nginx;
  auto client = DohClientOf(nginx, std::chrono::milliseconds(200), {});
  for (uint64_t round = 1; round <= 2; ++round) {
    auto reply = PostEmpty(client);
    ASSERT_TRUE(reply.ok()) << reply.error().String();
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(client->dials(), round);
    EXPECT_TRUE(vexlo::test::WaitUntil([&] { return !nginx.Connected(); }));
  }
  auto lines = nginx.Requests(2);
  ASSERT_EQ(lines.size(), 2u) << nginx.log();
  EXPECT_NE(lines[0][0], lines[1][0]);
}

// A connection without idle timeout whose server falls silent (nginx's worker stopped) is
// closed once a ping goes unanswered; the next exchange opens a new one.
TEST(Ech, DohClientClosesConnectionsThatMissAPing) {
  ASSERT_TRUE(vexlo::test::HaveProgram("ss"));
  Nginx404 nginx;
  auto client = DohClientOf(nginx, {}, std::chrono::milliseconds(100));
  auto reply = PostEmpty(client);
  ASSERT_TRUE(reply.ok()) << reply.error().String();
  pid_t worker = nginx.worker();
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  bool closed = vexlo::test::WaitUntil([&] { return !nginx.Connected(); });
  ASSERT_EQ(kill(worker, SIGCONT), 0);
  EXPECT_TRUE(closed);
  reply = PostEmpty(client);
  ASSERT_TRUE(reply.ok()) << reply.error().String();
  EXPECT_EQ(client->dials(), 2u);
}

// The server key set ("echServerKeys"): what is written reads back; a truncated set, a key of
// the wrong size or a configuration of another version is refused.
TEST(Ech, ServerKeySet) {
  auto a = MakeEch(1, {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}}, 1);
  auto b = MakeEch(2, {{hpke::kKdfHkdfSha256, hpke::kAeadChaCha20Poly1305}}, 2);
  std::vector<EchServerKey> both = {a.server[0], b.server[0]};
  Bytes wire = MarshalEchServerKeys(both);
  auto back = ParseEchServerKeys(wire);
  ASSERT_TRUE(back.ok()) << back.error().String();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].private_key, b.server[0].private_key);
  EXPECT_EQ((*back)[1].config, b.server[0].config);

  EchServerKey short_key = a.server[0];
  short_key.private_key.pop_back();
  EchServerKey other_version = a.server[0];
  other_version.config[1] = 0x0a;
  for (const Bytes& bad : {Bytes(wire.begin(), wire.end() - 1), MarshalEchServerKeys(std::span(&short_key, 1)),
                           MarshalEchServerKeys(std::span(&other_version, 1)), Bytes{}}) {
    auto r = ParseEchServerKeys(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find("invalid ECH server key"), std::string::npos);
  }
}
