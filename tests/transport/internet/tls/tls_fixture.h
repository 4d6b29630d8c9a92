#pragma once
// Helpers of the TLS tests: socket pairs, the test PKI and our server role with a test leaf.
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/buf/io_errors.h"
#include "common/net/socket_conn.h"
#include "support/subprocess.h"
#include "support/test_pki.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/verify.h"

namespace vexlo::test::tls_fixture {

using namespace vexlo::transport::internet::tls;
using vexlo::test::TempDir;

// Options and settings name only the fields a case uses.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Runs one coroutine on a fresh io_context to its end.
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return f.get();
}

inline Bytes Der(const std::string& pem_path) {
  auto r = vexlo::test::run({"sh", "-c", "openssl x509 -in '" + pem_path + "' -outform DER | od -An -v -tx1"});
  Bytes out;
  for (size_t i = 0; i + 1 < r.out.size();) {
    if (isxdigit(static_cast<unsigned char>(r.out[i]))) {
      out.push_back(static_cast<uint8_t>(std::stoi(r.out.substr(i, 2), nullptr, 16)));
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

inline std::shared_ptr<common::net::SocketConn> Sock(asio::io_context& io, int fd) {
  return std::make_shared<common::net::SocketConn>(io.get_executor(), fd, false);
}

struct Pair {
  std::shared_ptr<common::net::SocketConn> a, b;
  int raw_b = -1;  // b's descriptor (for writing raw bytes)
};
inline Pair SocketPair(asio::io_context& io) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {Sock(io, fds[0]), Sock(io, fds[1]), fds[1]};
}

inline std::function<Status(HandshakeState&)> Verifier(VerifySettings s) {
  return [s](HandshakeState& st) { return VerifyServer(st.peer_certificates, s, &st.verified_name); };
}

struct Pki {
  TempDir dir;
  Pki() {
    EXPECT_TRUE(vexlo::test::MakeCa(dir.path()));
    EXPECT_TRUE(vexlo::test::MakeCa(dir.path(), "otherca"));
    for (const char* k : {"ec", "rsa", "ed25519"}) EXPECT_TRUE(vexlo::test::MakeLeaf(dir.path(), {.name = k, .key = k}));
    EXPECT_TRUE(vexlo::test::MakeLeaf(dir.path(), {.name = "expired", .days = -1}));
    EXPECT_TRUE(vexlo::test::MakeLeaf(dir.path(), {.name = "self", .ca = ""}));
  }
  std::shared_ptr<const TrustPool> Pool(const std::string& ca = "ca") const {
    auto p = TrustPool::FromPem({vexlo::test::ReadFile(dir / (ca + ".pem"))});
    EXPECT_TRUE(p.ok());
    return *p;
  }
};

inline const Pki& TestPki() {
  static Pki* p = new Pki();  // lives for the program; its folder is removed at exit
  return *p;
}

// Handshakes, sends "GET / HTTP/1.0" and reads the page to its end (s_server -www).
inline asio::awaitable<Status> GetPage(std::shared_ptr<Conn> c, std::string* out) {
  if (auto e = co_await c->Handshake()) co_return e;
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (w.err) co_return w.err;
  uint8_t buf[4096];
  for (;;) {
    auto r = co_await c->Read(buf);
    out->append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) co_return common::buf::IsEof(r.err) ? Status{} : r.err;
  }
}

// The options of our server role with one of the test leaves.
inline ServerOptions LeafServerOptions(const Pki& pki, const std::string& leaf = "ec", bool send_ca = false,
                                       std::chrono::milliseconds timeout = kDefaultHandshakeTimeout) {
  ServerOptions so;
  so.certificate_chain = {Der(pki.dir / (leaf + ".pem"))};
  if (send_ca) so.certificate_chain.push_back(Der(pki.dir / "ca.pem"));
  so.key = std::make_shared<common::crypto::PrivateKey>(*common::crypto::PrivateKey::FromPem(vexlo::test::ReadFile(pki.dir / (leaf + ".key"))));
  so.alpn = {"http/1.1"};
  so.handshake_timeout = timeout;
  return so;
}

// Our server role with one of the test leaves.
inline std::shared_ptr<Conn> OwnServer(const Pki& pki, std::shared_ptr<common::net::Conn> sock, const std::string& leaf = "ec",
                                       bool send_ca = false, std::chrono::milliseconds timeout = kDefaultHandshakeTimeout) {
  return Conn::Server(std::move(sock), LeafServerOptions(pki, leaf, send_ca, timeout));
}

}  // namespace vexlo::test::tls_fixture
