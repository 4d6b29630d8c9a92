// The TLS engine against real peers (openssl s_server) and against its own server role:
// versions, groups with HelloRetryRequest, certificate kinds, ALPN, certificate checks,
// the record layer's lazy decryption, SNI rules and malformed input.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <set>

#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/crypto/hash.h"
#include "common/net/socket_conn.h"
#include "support/sockets.h"
#include "support/subprocess.h"
#include "support/test_pki.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ja4.h"
#include "transport/internet/tls/keylog.h"
#include "transport/internet/tls/session_cache.h"
#include "transport/internet/tls/verify.h"
#include "tls_fixture.h"

using namespace vexlo;
using namespace vexlo::transport::internet::tls;
using vexlo::test::Child;
using vexlo::test::TempDir;

// Options and settings name only the fields a case uses.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace vexlo::test::tls_fixture;

TEST(TlsClient, InteropWithOpensslServer) {
  ASSERT_TRUE(vexlo::test::HaveProgram("openssl"));
  const Pki& pki = TestPki();
  struct Case {
    std::string key;
    std::vector<std::string> server_args;
    std::string fingerprint;
    uint16_t suite, group;
    bool hrr;
    std::string alpn;
    uint16_t version = 0x0304;  // 0x0303: the server speaks only TLS 1.2
  } cases[] = {
      {"ec", {}, "hellozorvik", 0x1301, group::kX25519, false, ""},
      {"rsa", {"-groups", "P-256"}, "chrome", 0x1301, group::kP256, true, ""},
      {"ed25519", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "hellozorvik", 0x1303, group::kX25519, false, ""},
      {"ec", {"-alpn", "h2"}, "chrome", 0x1301, group::kX25519, false, "h2"},
      {"rsa", {"-ciphersuites", "TLS_AES_256_GCM_SHA384", "-groups", "P-384"}, "firefox", 0x1302, group::kP384, true, ""},
      {"ec", {"-groups", "P-256"}, "firefox", 0x1301, group::kP256, false, ""},  // Firefox sends a P-256 share
      // TLS 1.2: ECDHE with each AEAD family, the extended master secret and renegotiation_info.
      {"ec", {}, "chrome", 0xc02b, group::kX25519, false, "", 0x0303},
      {"rsa", {"-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "firefox", 0xcca8, group::kX25519, false, "", 0x0303},
      {"rsa", {"-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-256", "-alpn", "h2"}, "chrome", 0xc030, group::kP256, false, "h2",
       0x0303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.fingerprint);
    int port = vexlo::test::FreeTcpPort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port), c.version == 0x0303 ? "-tls1_2" : "-tls1_3", "-www",
                                     "-cert", pki.dir / (c.key + ".pem"), "-key", pki.dir / (c.key + ".key")};
    argv.insert(argv.end(), c.server_args.begin(), c.server_args.end());
    Child server(argv, {}, pki.dir / "s_server.log");
    ASSERT_TRUE(vexlo::test::WaitUntil([&] { return vexlo::test::TcpPortOpen("127.0.0.1", port); }));
    asio::io_context io;
    auto profile = LookupFingerprint(c.fingerprint);
    ASSERT_TRUE(profile.ok());
    ClientOptions o;
    o.server_name = "test.example";
    o.profile = *profile;
    o.verify = Verifier({.pool = pki.Pool(), .server_name = "test.example"});
    auto conn = Conn::Client(Sock(io, vexlo::test::ConnectLoopback(static_cast<uint16_t>(port))), o);
    std::string reply;
    auto err = RunCo(io, GetPage(conn, &reply));
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 ok");
    EXPECT_NE(reply.find(c.version == 0x0303 ? "TLSv1.2" : "TLSv1.3"), std::string::npos);
    const auto& st = conn->state();
    EXPECT_EQ(st.version, c.version);
    EXPECT_EQ(st.cipher_suite, c.suite);
    EXPECT_EQ(st.group, c.group);
    EXPECT_EQ(st.hello_retry, c.hrr);
    EXPECT_EQ(st.alpn, c.alpn);
    EXPECT_EQ(st.verified_name, "test.example");
    (void)conn->Close();
  }
}

// Our client against our server: both directions at once, 3 MiB each, digests unchanged;
// with every certificate kind. The Chrome hello lists no Ed25519 signatures; the client still
// checks the Ed25519 CertificateVerify that it gets. Both ends prefer the X25519MLKEM768 hybrid.
TEST(TlsConn, BulkBothWaysWithOwnServer) {
  const Pki& pki = TestPki();
  for (const char* kind : {"ec", "rsa", "ed25519"}) {
    SCOPED_TRACE(kind);
    asio::io_context io;
    auto p = SocketPair(io);
    auto server = OwnServer(pki, p.b, kind);
    ClientOptions co;
    co.server_name = "test.example";
    co.profile = *LookupFingerprint("chrome");
    co.verify = Verifier({.pool = pki.Pool(), .server_name = "test.example"});
    auto client = Conn::Client(p.a, co);
    constexpr size_t kSize = 3 << 20;
    Bytes data(kSize);
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    auto pump = [](std::shared_ptr<Conn> c, const Bytes* src, std::string* digest) -> asio::awaitable<void> {
      if (auto e = co_await c->Handshake()) {
        *digest = "handshake: " + e.String();
        (void)c->Close();
        co_return;
      }
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [](std::shared_ptr<Conn> c, const Bytes* src) -> asio::awaitable<void> {
            for (size_t off = 0; off < src->size(); off += 70000) {
              auto n = std::min<size_t>(70000, src->size() - off);
              auto w = co_await c->Write({src->data() + off, n});
              if (w.err) co_return;
            }
          }(c, src),
          asio::detached);
      common::crypto::Hash h(common::crypto::HashKind::Sha256);
      size_t got = 0;
      Bytes buf(10000);
      while (got < src->size()) {
        auto r = co_await c->Read(buf);
        if (r.err) {
          *digest = "read: " + r.err.String();
          co_return;
        }
        h.Update({buf.data(), r.n});
        got += r.n;
      }
      auto d = h.Sum();
      *digest = std::string(reinterpret_cast<const char*>(d.bytes.data()), d.size);
    };
    std::string cd, sd;
    asio::co_spawn(io, pump(client, &data, &cd), asio::detached);
    asio::co_spawn(io, pump(server, &data, &sd), asio::detached);
    io.run_for(std::chrono::seconds(60));
    auto want = common::crypto::HashOf(common::crypto::HashKind::Sha256, data);
    std::string w(reinterpret_cast<const char*>(want.bytes.data()), want.size);
    EXPECT_EQ(cd, w);
    EXPECT_EQ(sd, w);
    EXPECT_EQ(client->state().alpn, "http/1.1");
    EXPECT_EQ(server->state().server_name, "test.example");
    // Both ends prefer the post-quantum hybrid: the ML-KEM halves agreed, or no byte came through.
    EXPECT_EQ(client->state().group, group::kX25519MLKEM768);
  }
}

// A record is opened only when the previous one has been read: after reading one byte of the
// first record, the rest of it is input() and the second record is still RawInput(), and it
// stays undecrypted until read.
TEST(TlsConn, LazyDecryption) {
  const Pki& pki = TestPki();
  asio::io_context io;
  auto p = SocketPair(io);
  auto server = OwnServer(pki, p.b);
  TempDir logs;
  auto key_log = KeyLog::Open(logs / "keys.log");
  ASSERT_TRUE(key_log.ok());
  auto client = Conn::Client(p.a, {.server_name = "test.example", .key_log = *key_log});
  auto server_done = asio::co_spawn(io, server->Handshake(), asio::use_future);
  ASSERT_FALSE(RunCo(io, client->Handshake()));
  while (server_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  ASSERT_FALSE(server_done.get());
  auto w = RunCo(io, [](std::shared_ptr<Conn> s) -> asio::awaitable<Status> {
    const uint8_t a[] = {'a', 'a', 'a', 'a'}, b[] = {'b', 'b', 'b', 'b', 'b'};
    if (auto r = co_await s->Write(a); r.err) co_return r.err;
    auto r = co_await s->Write(b);
    co_return r.err;
  }(server));
  ASSERT_FALSE(w);
  uint8_t one[1];
  auto r = RunCo(io, client->Read(one));
  ASSERT_EQ(r.n, 1u);
  EXPECT_EQ(std::string(client->input().begin(), client->input().end()), "aaa");
  EXPECT_EQ(client->RawInput().size(), 5u + 5 + 1 + 16);  // header, "bbbbb", type, tag
  uint8_t rest[16];
  r = RunCo(io, client->Read(rest));
  EXPECT_EQ(std::string(rest, rest + r.n), "aaa");
  EXPECT_EQ(client->ReadableNow(), 0u);
  client->set_read_ahead(true);  // opens records only as a read empties the one before
  EXPECT_EQ(client->ReadableNow(), 0u);
  EXPECT_EQ(client->RawInput().size(), 5u + 5 + 1 + 16);
  r = RunCo(io, client->Read(rest));
  EXPECT_EQ(std::string(rest, rest + r.n), "bbbbb");
  EXPECT_TRUE(client->RawInput().empty());
  // The key log holds the four traffic secrets of the handshake, keyed by the client random.
  std::string log = vexlo::test::ReadFile(logs / "keys.log");
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "SERVER_HANDSHAKE_TRAFFIC_SECRET ", "CLIENT_TRAFFIC_SECRET_0 ",
                            "SERVER_TRAFFIC_SECRET_0 "})
    EXPECT_NE(log.find(label), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
}

// Certificate checks through our server: names, anchors, expiry (also by the injected clock),
// pins and the name list.
TEST(TlsClient, CertificateChecks) {
  const Pki& pki = TestPki();
  std::string self_pin = vexlo::test::CertSha256(pki.dir / "self.pem");
  std::array<uint8_t, 32> self_digest{}, other_digest{};
  for (size_t i = 0; i < 32; ++i) self_digest[i] = static_cast<uint8_t>(std::stoi(self_pin.substr(2 * i, 2), nullptr, 16));
  other_digest = self_digest;
  other_digest[0] ^= 1;
  std::string ca_pin = vexlo::test::CertSha256(pki.dir / "ca.pem");
  std::array<uint8_t, 32> ca_digest{};
  for (size_t i = 0; i < 32; ++i) ca_digest[i] = static_cast<uint8_t>(std::stoi(ca_pin.substr(2 * i, 2), nullptr, 16));
  time_t in_2040 = 2208988800;
  struct Case {
    std::string leaf;
    bool send_ca;  // the server sends the CA after the leaf
    VerifySettings settings;
    std::string error;  // empty: success
    std::string verified_name;
  } cases[] = {
      {"ec", false, {.pool = pki.Pool(), .server_name = "test.example"}, "", "test.example"},
      {"ec", false, {.pool = pki.Pool(), .server_name = "127.0.0.1"}, "", "127.0.0.1"},
      {"ec", false, {.pool = pki.Pool(), .server_name = "other.example"}, "x509: certificate is not valid for other.example", ""},
      {"ec", false, {.pool = pki.Pool("otherca"), .server_name = "test.example"}, "x509: unable to get local issuer certificate", ""},
      {"ec", false, {.pool = nullptr, .server_name = "test.example"}, "x509: unable to get local issuer certificate", ""},
      {"expired", false, {.pool = pki.Pool(), .server_name = "test.example"}, "x509: certificate has expired", ""},
      {"ec", false, {.pool = pki.Pool(), .server_name = "test.example", .clock = [=] { return in_2040; }}, "x509: certificate has expired", ""},
      {"self", false, {.server_name = "test.example", .pinned_sha256 = {other_digest, self_digest}}, "", ""},
      {"self", false, {.server_name = "test.example", .pinned_sha256 = {other_digest}}, "peer cert is unrecognized (against pinnedPeerCertSha256)", ""},
      {"ec", true, {.server_name = "test.example", .pinned_sha256 = {ca_digest}}, "", "test.example"},
      {"ec", true, {.server_name = "other.example", .pinned_sha256 = {ca_digest}}, "peer cert is invalid (against pinned CA and serverName)", ""},
      {"ec", false, {.pool = pki.Pool(), .server_name = "x", .verify_names = {"a.example", "test.example"}}, "", "test.example"},
      {"ec", false, {.pool = pki.Pool(), .server_name = "test.example", .verify_names = {"a.example"}},
       "peer cert is invalid (against root CAs and verifyPeerCertByName)", ""},
      {"self", false, {.allow_insecure = true, .server_name = "test.example"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf + " " + c.settings.server_name + " " + c.error);
    asio::io_context io;
    auto p = SocketPair(io);
    auto server = OwnServer(pki, p.b, c.leaf, c.send_ca);
    auto client = Conn::Client(p.a, {.server_name = c.settings.server_name, .verify = Verifier(c.settings)});
    asio::co_spawn(io, server->Handshake(), asio::detached);
    auto err = RunCo(io, client->Handshake());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.String();
      EXPECT_EQ(client->state().verified_name, c.verified_name);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error) << err.String();
    }
  }
}

// No SNI for an IP address (RFC 6066); the name otherwise. Seen by our server.
TEST(TlsClient, ServerNameIndication) {
  const Pki& pki = TestPki();
  struct Case {
    std::string name, sni;
  } cases[] = {{"test.example", "test.example"}, {"127.0.0.1", ""}, {"::1", ""}, {"2001:db8::1", ""}, {"", ""}};
  for (const auto& c : cases) {
    for (const char* fp : {"chrome", "firefox", "hellozorvik"}) {
      asio::io_context io;
      auto p = SocketPair(io);
      auto server = OwnServer(pki, p.b);
      auto client = Conn::Client(p.a, {.server_name = c.name, .profile = *LookupFingerprint(fp)});
      asio::co_spawn(io, server->Handshake(), asio::detached);
      ASSERT_FALSE(RunCo(io, client->Handshake()));
      EXPECT_EQ(server->state().server_name, c.sni) << c.name << " " << fp;
      auto ja4 = Ja4(client->ClientHello().raw);
      ASSERT_TRUE(ja4.ok());
      EXPECT_EQ(ja4->substr(0, 4), c.sni.empty() ? "t13i" : "t13d") << *ja4;
    }
  }
}

// The Chrome table's hello: GREASE where Chromium puts it (first cipher, first and last
// extension, groups, versions, a one-byte GREASE key share), the extension order shuffled per
// connection, and JA4 stable across shuffles.
TEST(TlsClient, ChromeHelloShape) {
  std::set<std::vector<uint16_t>> orders;
  std::set<std::string> ja4s;
  for (int i = 0; i < 6; ++i) {
    asio::io_context io;
    auto p = SocketPair(io);
    auto client = Conn::Client(p.a, {.server_name = "test.example", .profile = *LookupFingerprint("chrome")});
    ::close(p.raw_b);  // the hello is built and sent; the handshake then fails
    (void)RunCo(io, client->Handshake());
    const Bytes& ch = client->ClientHello().raw;
    WireReader r(std::span<const uint8_t>(ch).subspan(4));
    r.u16(), r.bytes(32);
    EXPECT_EQ(r.vec8().size(), 32u);
    WireReader cs(r.vec16());
    EXPECT_TRUE(IsGrease(cs.u16()));
    r.vec8();
    WireReader e(r.vec16());
    std::vector<uint16_t> order;
    while (e.ok() && !e.empty()) {
      order.push_back(e.u16());
      e.vec16();
    }
    ASSERT_TRUE(r.done());
    ASSERT_GE(order.size(), 10u);
    EXPECT_TRUE(IsGrease(order.front()));
    EXPECT_TRUE(IsGrease(order.back()));
    EXPECT_NE(order.front(), order.back());
    EXPECT_EQ(std::count(order.begin(), order.end(), ext::kServerName), 1);
    orders.insert(std::vector<uint16_t>(order.begin() + 1, order.end() - 1));
    ja4s.insert(*Ja4(ch));
  }
  EXPECT_GT(orders.size(), 1u);
  EXPECT_EQ(ja4s.size(), 1u);
}

// Malformed, oversize and out-of-order records fail the connection with a clear error.
TEST(TlsClient, MalformedServerInput) {
  const Pki& pki = TestPki();
  // `alert`: the fatal alert the client sends back during the handshake (0: none, because the
  // server itself gave up or ended the stream).
  struct Case {
    bool after_handshake;
    std::string bytes;
    std::string error;
    uint8_t alert = 0;
  } cases[] = {
      {false, std::string("\x63\x03\x03\x00\x01\x00", 6), "tls: unknown record type 99", 10},
      {false, std::string("\x16\x03\x03\x50\x00", 5), "tls: oversized record received with length 20480", 22},
      {false, std::string("\x17\x03\x03\x00\x02hi", 7), "tls: unexpected application data before keys", 10},
      {false, std::string("\x15\x03\x03\x00\x02\x02\x28", 7), "remote error: tls: handshake failure", 0},
      {false, std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9), "tls: malformed ServerHello", 50},
      {false, std::string("\x16\x03\x03\x00\x04\x0b\x00\x00\x00", 9), "tls: unexpected handshake message 11, want ServerHello", 10},
      {false, std::string("\x16\x03\x03\x00\x04\x02\xff\xff\xff", 9), "tls: handshake message too large (16777215 bytes)", 50},
      {false, std::string("\x16\x03\x03\x00\x09\x02\x00", 7), "tls: connection ended inside a record", 0},
      {false, std::string("\x14\x03\x03\x00\x01\x02", 6), "tls: unexpected change_cipher_spec", 10},
      // TLS 1.2 ServerHellos: with the downgrade sentinel of a 1.3 server, and to a client that
      // offers only 1.3.
      {false, std::string("\x16\x03\x03\x00\x2a\x02\x00\x00\x26\x03\x03", 11) + std::string(24, '\0') + std::string("DOWNGRD\x01\x00\xc0\x2f\x00", 12),
       "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox", 47},
      {false, std::string("\x16\x03\x03\x00\x2a\x02\x00\x00\x26\x03\x03", 11) + std::string(32, '\0') + std::string("\x00\xc0\x2f\x00", 4),
       "tls: server selected TLS version 771, but this client does not offer it", 70},
      {true, std::string("\x17\x03\x03\x00\x14", 5) + std::string(20, 'x'), "tls: bad record MAC"},
      {true, std::string("\x17\x03\x03\x48\x01", 5) + std::string(0x4801, 'x'), "tls: oversized record received with length 18433"},
      {true, std::string("\x16\x03\x03\x00\x04\x14\x00\x00\x00", 9), "tls: unexpected plaintext record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    asio::io_context io;
    auto p = SocketPair(io);
    auto client = Conn::Client(p.a, {.server_name = "test.example"});
    if (c.after_handshake) {
      auto server = OwnServer(pki, p.b);
      asio::co_spawn(io, server->Handshake(), asio::detached);
      ASSERT_FALSE(RunCo(io, client->Handshake()));
    }
    auto err = RunCo(io, [](std::shared_ptr<Conn> c, int fd, std::string bytes, bool after) -> asio::awaitable<Status> {
      if (!after) {
        // Let the client send its hello, then answer with the case's bytes.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [](std::shared_ptr<Conn> c) -> asio::awaitable<void> { (void)co_await c->Handshake(); }(c), asio::detached);
        char buf[8192];
        (void)!::read(fd, buf, sizeof buf);
      }
      (void)!::write(fd, bytes.data(), bytes.size());
      ::shutdown(fd, SHUT_WR);
      if (!after) {
        auto h = co_await c->Handshake();  // the stored outcome once the task above has ended
        co_return h;
      }
      uint8_t b[64];
      auto r = co_await c->Read(b);
      co_return r.err;
    }(client, p.raw_b, c.bytes, c.after_handshake));
    if (!c.after_handshake) io.run();
    Status final_err = c.after_handshake ? err : RunCo(io, client->Handshake());
    ASSERT_TRUE(final_err);
    EXPECT_EQ(final_err.Message(), c.error) << final_err.String();
    if (!c.after_handshake) {
      uint8_t back[64];
      ssize_t n = ::recv(p.raw_b, back, sizeof back, MSG_DONTWAIT);
      if (c.alert == 0) {
        EXPECT_LE(n, 0) << "an alert answered the server's own alert or end of stream";
      } else {
        ASSERT_EQ(n, 7);
        EXPECT_EQ(back[0], 21);
        EXPECT_EQ(back[5], 2);
        EXPECT_EQ(back[6], c.alert);
      }
    }
  }
}

// A failed certificate check reaches the server as the alert that names it.
TEST(TlsConn, CertificateFailureAlertsTheServer) {
  const Pki& pki = TestPki();
  struct Case {
    std::string leaf;
    std::string server_error;
  } cases[] = {
      {"self", "remote error: tls: unknown certificate authority"},
      {"expired", "remote error: tls: certificate expired"},
      {"ec", "remote error: tls: bad certificate"},  // valid, but for another name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    asio::io_context io;
    auto p = SocketPair(io);
    auto server = OwnServer(pki, p.b, c.leaf);
    Status server_err;
    asio::co_spawn(io, [](std::shared_ptr<Conn> s, Status* out) -> asio::awaitable<void> { *out = co_await s->Handshake(); }(server, &server_err),
                   asio::detached);
    std::string name = c.leaf == "ec" ? "other.example" : "test.example";
    auto client = Conn::Client(p.a, {.server_name = name, .verify = Verifier({.pool = pki.Pool(), .server_name = name})});
    EXPECT_TRUE(RunCo(io, client->Handshake()));
    io.run();
    ASSERT_TRUE(server_err);
    EXPECT_EQ(server_err.Message(), c.server_error) << server_err.String();
  }
}

// A peer that stays silent cannot hold a handshake: it fails once the handshake's time is up,
// on either side.
TEST(TlsConn, SilentPeerHitsTheHandshakeDeadline) {
  const Pki& pki = TestPki();
  for (bool client_side : {true, false}) {
    SCOPED_TRACE(client_side ? "client" : "server");
    asio::io_context io;
    auto p = SocketPair(io);
    std::chrono::milliseconds limit(200);
    auto conn = client_side ? Conn::Client(p.a, {.server_name = "test.example", .handshake_timeout = limit})
                            : OwnServer(pki, p.a, "ec", false, limit);
    auto err = RunCo(io, conn->Handshake());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "tls: handshake timed out after 200 ms") << err.String();
  }
}

// A real browser against our server role: headless Chromium offers X25519MLKEM768 first, our
// server selects it, and the browser's request arrives decrypted, so both sides derived the
// same hybrid secret.
TEST(TlsServer, ChromiumHandshakesWithMlKemHybrid) {
  ASSERT_TRUE(vexlo::test::HaveProgram("chromium"));
  const Pki& pki = TestPki();
  uint16_t port = 0;
  int listener = vexlo::test::ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  timeval wait{120, 0};  // the browser's start-up under a loaded machine; never a measured time
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  TempDir profile;
  Child browser({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--ignore-certificate-errors", "--user-data-dir=" + profile.path(),
                 "--host-resolver-rules=MAP test.example 127.0.0.1", "https://test.example:" + std::to_string(port) + "/mlkem-check"},
                {"HOME=" + profile.path()}, profile / "chromium.log");
  bool served = false;
  for (int attempt = 0; attempt < 8 && !served; ++attempt) {
    int fd = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0) << "chromium did not connect";
    asio::io_context io;
    auto server = OwnServer(pki, Sock(io, fd));
    std::string request;
    auto err = RunCo(io, [](std::shared_ptr<Conn> s, std::string* out) -> asio::awaitable<Status> {
      if (auto e = co_await s->Handshake()) co_return e;
      uint8_t buf[4096];
      while (out->find("\r\n\r\n") == std::string::npos) {
        auto r = co_await s->Read(buf);
        out->append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) co_return r.err;
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      auto w = co_await s->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
      co_return w.err;
    }(server, &request));
    if (err) {
      std::cout << "connection " << attempt << " ended: " << err.String() << "\n";
      continue;
    }
    EXPECT_EQ(server->state().group, group::kX25519MLKEM768);
    EXPECT_EQ(server->state().server_name, "test.example");
    EXPECT_EQ(request.rfind("GET /mlkem-check HTTP/1.1\r\n", 0), 0u) << request;
    std::cout << "chromium's hello: " << *Ja4(server->state().client_hello) << "\n";
    (void)server->Close();
    served = true;
  }
  ::close(listener);
  EXPECT_TRUE(served);
}

// Session resumption against openssl s_server: the first connection keeps the server's ticket,
// the second offers it and resumes (the server's status page says "Reused"), still reporting
// and re-checking the first connection's certificate. A client whose rules reject that
// certificate does not get past the resumed handshake.
TEST(TlsClient, ResumesSessionFromTicket) {
  ASSERT_TRUE(vexlo::test::HaveProgram("openssl"));
  const Pki& pki = TestPki();
  int port = vexlo::test::FreeTcpPort();
  Child server({"openssl", "s_server", "-accept", std::to_string(port), "-tls1_3", "-www", "-cert", pki.dir / "ec.pem", "-key",
                pki.dir / "ec.key"},
               {}, pki.dir / "s_server_resume.log");
  ASSERT_TRUE(vexlo::test::WaitUntil([&] { return vexlo::test::TcpPortOpen("127.0.0.1", port); }));
  auto cache = std::make_shared<SessionCache>();
  struct Case {
    std::string fingerprint;
    std::string trust;  // the CA the client trusts
    bool resumed;
    std::string page;   // in the status page; empty: the handshake fails
  } cases[] = {
      {"chrome", "ca", false, "New, TLSv1.3"},
      {"chrome", "ca", true, "Reused, TLSv1.3"},
      {"firefox", "ca", true, "Reused, TLSv1.3"},
      {"chrome", "otherca", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint + " " + c.trust);
    asio::io_context io;
    ClientOptions o{.server_name = "test.example", .profile = *LookupFingerprint(c.fingerprint),
                    .verify = Verifier({.pool = pki.Pool(c.trust), .server_name = "test.example"}), .session_cache = cache};
    auto conn = Conn::Client(Sock(io, vexlo::test::ConnectLoopback(static_cast<uint16_t>(port))), o);
    std::string reply;
    auto err = RunCo(io, GetPage(conn, &reply));
    EXPECT_EQ(conn->state().resumed, c.resumed);
    if (c.page.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "x509: unable to get local issuer certificate") << err.String();
      continue;
    }
    ASSERT_FALSE(err) << err.String();
    EXPECT_NE(reply.find(c.page), std::string::npos) << reply;
    EXPECT_EQ(conn->state().peer_certificates.size(), 1u);
    EXPECT_EQ(conn->state().verified_name, "test.example");
    EXPECT_GE(cache->size(), 1u);
  }
}

// Read-ahead against a real server: records that arrived together leave in one batch, and a
// post-handshake message behind them (a KeyUpdate) is handled without making the batch wait
// for more; the record after it opens with the updated keys.
TEST(TlsClient, ReadAheadHandlesPostHandshakeRecords) {
  ASSERT_TRUE(vexlo::test::HaveProgram("openssl"));
  const Pki& pki = TestPki();
  TempDir dir;
  const std::string fifo = dir / "stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int port = vexlo::test::FreeTcpPort();
  // s_server sends each line read from its input as one record; the line "k" sends a KeyUpdate.
  Child server({"sh", "-c",
                "exec openssl s_server -accept " + std::to_string(port) + " -tls1_3 -cert '" + pki.dir / "ec.pem" +
                    "' -key '" + pki.dir / "ec.key" + "' < '" + fifo + "'"},
               {}, dir / "s_server.log");
  const int in = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_TRUE(vexlo::test::WaitUntil([&] { return vexlo::test::TcpPortOpen("127.0.0.1", port); }));
  asio::io_context io;
  const int fd = vexlo::test::ConnectLoopback(static_cast<uint16_t>(port));
  auto conn = Conn::Client(Sock(io, fd), {.server_name = "test.example",
                                          .verify = Verifier({.pool = pki.Pool(), .server_name = "test.example"})});
  ASSERT_FALSE(RunCo(io, conn->Handshake()));
  conn->set_read_ahead(true);
  auto reader = std::make_shared<common::buf::SingleReader>(conn);
  auto queued = [fd] {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
  };
  // Sends a line and waits until the client's socket holds `bytes` unread.
  auto line = [&](const std::string& text, int bytes) {
    EXPECT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return vexlo::test::WaitUntil([&] { return queued() >= bytes; });
  };
  auto batch = [&] {
    auto f = asio::co_spawn(io, reader->ReadMultiBuffer(), asio::use_future);
    io.restart();
    // Up to a minute, far beyond what the records already received need.
    for (int i = 0; i < 600 && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
      if (io.run_one_for(std::chrono::milliseconds(100)) == 0) f.wait_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the batch waits for more";
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::string("(waiting)");
    auto r = f.get();
    EXPECT_FALSE(r.err) << r.err.String();
    return r.mb.String();
  };
  ASSERT_TRUE(line("hello\n", 1));
  EXPECT_EQ(batch(), "hello\n");  // the session tickets before it are handled on the way
  ASSERT_EQ(queued(), 0);
  constexpr int kRecord = 5 + 5 + 1 + 16;  // header, five bytes, content type, tag
  ASSERT_TRUE(line("aaaa\n", kRecord));
  ASSERT_TRUE(line("cccc\n", 2 * kRecord));
  ASSERT_TRUE(line("k\n", 3 * kRecord));  // the KeyUpdate message is five bytes too
  EXPECT_EQ(batch(), "aaaa\ncccc\n");
  EXPECT_EQ(conn->ReadableNow(), 0u);
  ASSERT_TRUE(line("bbbb\n", 1));
  EXPECT_EQ(batch(), "bbbb\n");
  ::close(in);
  (void)conn->Close();
}
