// Bulk throughput of our TLS record layer against OpenSSL's SSL_write/SSL_read over the same
// kind of socket pair in the same run (TLS 1.3, AES-128-GCM, 16 KiB writes, one thread per
// side), and full handshakes per second: our client against our server, and our client against
// OpenSSL's client with the same OpenSSL server (TLS 1.3, X25519, AES-128-GCM, P-256 leaf).
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "common/net/socket_conn.h"
#include "transport/internet/tls/conn.h"

namespace tls = vexlo::transport::internet::tls;

namespace {

constexpr size_t kTotal = 64 << 20;
constexpr size_t kChunk = 16384;

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::vector<uint8_t> der;
  std::string key_pem;
  Identity() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* n = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.example"), -1, -1, 0);
    X509_set_issuer_name(cert, n);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* p = nullptr;
    int len = i2d_X509(cert, &p);
    der.assign(p, p + len);
    OPENSSL_free(p);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n2 = BIO_get_mem_data(b, &data);
    key_pem.assign(data, static_cast<size_t>(n2));
    BIO_free(b);
  }
};

const Identity& Id() {
  static Identity id;
  return id;
}

// An OpenSSL context for TLS 1.3 with AES-128-GCM; a server context gets the bench identity.
SSL_CTX* Tls13Context(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  if (method == TLS_server_method()) {
    SSL_CTX_use_certificate(ctx, Id().cert);
    SSL_CTX_use_PrivateKey(ctx, Id().key);
  }
  return ctx;
}

std::pair<std::shared_ptr<tls::Conn>, std::shared_ptr<tls::Conn>> OurPair(asio::io_context& ci, asio::io_context& si) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  tls::ServerOptions so;
  so.certificate_chain = {Id().der};
  so.key = std::make_shared<vexlo::common::crypto::PrivateKey>(*vexlo::common::crypto::PrivateKey::FromPem(Id().key_pem));
  so.cipher_suites = {0x1301};
  auto server = tls::Conn::Server(std::make_shared<vexlo::common::net::SocketConn>(si.get_executor(), fds[1], false), so);
  tls::ClientOptions co;
  co.server_name = "bench.example";
  auto client = tls::Conn::Client(std::make_shared<vexlo::common::net::SocketConn>(ci.get_executor(), fds[0], false), co);
  return {client, server};
}

void BM_OurRecordLayer(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ci, si;
    auto [client, server] = OurPair(ci, si);
    asio::co_spawn(si, [](std::shared_ptr<tls::Conn> s) -> asio::awaitable<void> {
      if (co_await s->Handshake()) co_return;
      std::vector<uint8_t> buf(kChunk, 7);
      for (size_t sent = 0; sent < kTotal; sent += kChunk)
        if ((co_await s->Write(buf)).err) co_return;
    }(server), asio::detached);
    asio::co_spawn(ci, [](std::shared_ptr<tls::Conn> c) -> asio::awaitable<void> {
      if (co_await c->Handshake()) co_return;
      std::vector<uint8_t> buf(kChunk);
      for (size_t got = 0; got < kTotal;) {
        auto r = co_await c->Read(buf);
        if (r.err) co_return;
        got += r.n;
      }
    }(client), asio::detached);
    std::thread t([&] { si.run(); });
    ci.run();
    t.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_OurRecordLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same per CPU second of both sides: steadier than wall time on a loaded machine.
BENCHMARK(BM_OurRecordLayer)->Name("BM_OurRecordLayer/cpu")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// One connection per iteration: an OpenSSL server (no tickets) on its own thread runs `serve`
// after its handshake; `connect` runs the client on the other end of the socket pair and says
// whether it got everything.
template <class Serve, class Connect>
void AgainstOpenSslServer(benchmark::State& state, Serve serve, Connect connect) {
  SSL_CTX* sctx = Tls13Context(TLS_server_method());
  SSL_CTX_set_num_tickets(sctx, 0);
  int64_t ok = 0;
  for (auto _ : state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread server([&] {
      SSL* s = SSL_new(sctx);
      SSL_set_fd(s, fds[1]);
      if (SSL_accept(s) == 1) serve(s);
      SSL_free(s);
    });
    if (connect(fds[0])) ++ok;
    server.join();
    close(fds[0]);
    close(fds[1]);
  }
  if (ok != state.iterations()) state.SkipWithError("a connection failed");
  SSL_CTX_free(sctx);
}

template <class Connect>
void HandshakesAgainstOpenSslServer(benchmark::State& state, Connect connect) {
  AgainstOpenSslServer(state, [](SSL*) {}, connect);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_OpenSslRecordLayer(benchmark::State& state) {
  SSL_CTX* cctx = Tls13Context(TLS_client_method());
  AgainstOpenSslServer(
      state,
      [](SSL* s) {
        std::vector<uint8_t> buf(kChunk, 7);
        for (size_t sent = 0; sent < kTotal; sent += kChunk)
          if (SSL_write(s, buf.data(), static_cast<int>(buf.size())) <= 0) break;
      },
      [&](int fd) {
        SSL* c = SSL_new(cctx);
        SSL_set_fd(c, fd);
        size_t got = 0;
        if (SSL_connect(c) == 1) {
          std::vector<uint8_t> buf(kChunk);
          while (got < kTotal) {
            int n = SSL_read(c, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
        }
        SSL_free(c);
        return got == kTotal;
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  SSL_CTX_free(cctx);
}
BENCHMARK(BM_OpenSslRecordLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSslRecordLayer)->Name("BM_OpenSslRecordLayer/cpu")->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_OurHandshake(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto [client, server] = OurPair(io, io);
    asio::co_spawn(io, server->Handshake(), asio::detached);
    asio::co_spawn(io, client->Handshake(), asio::detached);
    io.run();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OurHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OpenSslClientHandshake(benchmark::State& state) {
  SSL_CTX* cctx = Tls13Context(TLS_client_method());
  HandshakesAgainstOpenSslServer(state, [&](int fd) {
    SSL* c = SSL_new(cctx);
    SSL_set_fd(c, fd);
    SSL_set_tlsext_host_name(c, "bench.example");
    bool done = SSL_connect(c) == 1;
    SSL_free(c);
    return done;
  });
  SSL_CTX_free(cctx);
}
BENCHMARK(BM_OpenSslClientHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Our client with the plain hello (one X25519 share, as OpenSSL's client sends), and with the
// Chrome hello (which also builds an X25519MLKEM768 share that this server ignores).
void BM_OurClientHandshake(benchmark::State& state, const char* fingerprint) {
  const tls::HelloProfile* profile = *tls::LookupFingerprint(fingerprint);
  HandshakesAgainstOpenSslServer(state, [&](int fd) {
    asio::io_context io;
    tls::ClientOptions co;
    co.server_name = "bench.example";
    co.profile = profile ? profile : &tls::StandardProfile();
    // The connection owns a copy of the descriptor; the caller closes the original.
    auto c = tls::Conn::Client(std::make_shared<vexlo::common::net::SocketConn>(io.get_executor(), ::dup(fd), false), co);
    bool done = false;
    asio::co_spawn(io, [](std::shared_ptr<tls::Conn> c, bool* done) -> asio::awaitable<void> { *done = !co_await c->Handshake(); }(c, &done),
                   asio::detached);
    io.run();
    (void)c->Close();
    return done;
  });
}
BENCHMARK_CAPTURE(BM_OurClientHandshake, plain, "hellozorvik")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OurClientHandshake, chrome, "chrome")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
