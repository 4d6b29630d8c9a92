// vless-test-server: a VLESS server (with the Vision flow) for end-to-end tests and benchmarks.
//
//   vless-test-server --port P --uuid UUID [--security none|tls --cert PEM --key PEM] [--log FILE]
//                     [--no-fragment]
//                     [--security reality --reality-key PRIVATE --short-id HEX --server-name NAME
//                      --fallback PORT [--mldsa65-seed HEX [--mldsa65-replay]]]
//
// Listens on 127.0.0.1:P; with "tls" each connection first runs our own TLS server role; with
// "reality" it runs the REALITY acceptor, which forwards strangers to 127.0.0.1:PORT; with a
// 32-byte --mldsa65-seed its certificates also carry the ML-DSA-65 proof, signed per
// connection by node (tests/support/mldsa65_signer), and --mldsa65-replay sends the first
// connection's proof again on every later one. Each
// connection's events (its command, the Vision commands and switch offsets) go to the log file
// (or stderr), one line each, prefixed with the connection's number.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/crypto/keys.h"
#include "common/encoding/base64.h"
#include "common/encoding/hex.h"
#include "common/net/socket_conn.h"
#include "common/uuid/uuid.h"
#include "support/reality_acceptor.h"
#include "support/test_pki.h"
#include "support/vless_test_server.h"
#include "transport/internet/tls/conn.h"

namespace {

using namespace vexlo;
namespace tls = transport::internet::tls;

// Defaults are no security and fragmenting on. The ports start at zero, so a missing --port or
// --fallback fails the range checks in main.
struct Options {
  int port = 0;
  std::string uuid, security = "none", cert, key, log;
  std::string reality_key, short_id, server_name, mldsa65_seed;
  bool mldsa65_replay = false;
  int fallback = 0;
  bool fragment = true;
};

// A file that cannot be opened yields empty text. For the certificate, that leaves the chain empty
// and main stops with an error.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Logger {
  std::FILE* f = stderr;
  // Bytes below 0x20 become '?', so no text can break the one-line-per-event format. Each line is
  // flushed at once, so a test reading the log sees it without waiting for exit.
  void line(uint64_t id, const std::string& text) {
    std::string clean;
    for (char c : text) clean += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    std::fprintf(f, "#%llu %s\n", static_cast<unsigned long long>(id), clean.c_str());
    std::fflush(f);
  }
};

// Returns the cached signature if there is one. Otherwise it signs and caches only a success, so a
// failed signing is tried again on the next call.
asio::awaitable<Result<std::vector<uint8_t>>> SignOnce(
    std::function<asio::awaitable<Result<std::vector<uint8_t>>>(std::vector<uint8_t>)> sign,
    std::shared_ptr<std::vector<uint8_t>> first, std::vector<uint8_t> message) {
  if (!first->empty()) co_return *first;
  auto sig = co_await sign(std::move(message));
  if (sig) *first = *sig;
  co_return sig;
}

asio::awaitable<void> Serve(asio::ip::tcp::socket sock, uint64_t id, std::shared_ptr<Logger> logger,
                            std::shared_ptr<const tls::ServerOptions> tls_options,
                            std::shared_ptr<const test::RealityServerConfig> reality, proxy::vless::UserId uuid,
                            bool fragment) {
  std::error_code ec;
  // A failure to disable Nagle's algorithm is ignored; the connection is served either way.
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  auto ex = sock.get_executor();
  // The socket gives up its descriptor to the SocketConn, which then owns it.
  std::shared_ptr<common::net::Conn> conn = std::make_shared<common::net::SocketConn>(ex, sock.release(), false);
  if (tls_options) {
    auto t = tls::Conn::Server(conn, *tls_options);
    // A failed handshake is logged and the connection is closed before the task ends.
    if (auto e = co_await t->Handshake()) {
      logger->line(id, "tls handshake failed: " + e.String());
      (void)t->Close();
      co_return;
    }
    conn = t;
  }
  // The layers stack in order: the REALITY step and the VLESS server see the connection after any
  // TLS layer.
  if (reality) {
    auto accepted = co_await test::AcceptReality(conn, *reality);
    if (!accepted) {
      logger->line(id, "reality failed: " + accepted.error().String());
      co_return;
    }
    // The acceptor has already passed this stranger to the fallback port, so nothing more is done
    // here.
    if (accepted->forwarded) {
      logger->line(id, "reality forwarded: " + accepted->reason);
      co_return;
    }
    logger->line(id, "reality accepted");
    conn = accepted->conn;
  }
  test::VlessTestServerOptions o;
  o.uuid = uuid;
  o.fragment = fragment;
  // Every event from the VLESS server reaches the log with this connection's number.
  o.log = [logger, id](const std::string& l) { logger->line(id, l); };
  auto st = co_await test::ServeVless(conn, o);
  // Only a failing end is logged.
  if (st) logger->line(id, "ended: " + st.String());
}

asio::awaitable<void> Accept(asio::ip::tcp::acceptor acceptor, std::shared_ptr<Logger> logger,
                             std::shared_ptr<const tls::ServerOptions> tls_options,
                             std::shared_ptr<const test::RealityServerConfig> reality, proxy::vless::UserId uuid,
                             bool fragment) {
  // Connection numbers start at 1 and rise by one per accepted socket. An accept error ends the
  // loop, and with it all further accepting.
  for (uint64_t id = 1;; ++id) {
    auto [err, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (err) co_return;
    // Each connection runs detached on its own task, sharing the logger and options through shared
    // pointers.
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(sock), id, logger, tls_options, reality, uuid, fragment), asio::detached);
  }
}

// The first signature made, given again for every later message: a proof of another connection.
std::function<asio::awaitable<Result<std::vector<uint8_t>>>(std::vector<uint8_t>)> ReplayFirst(
    std::function<asio::awaitable<Result<std::vector<uint8_t>>>(std::vector<uint8_t>)> sign) {
  // The cache is shared by every call of the returned signer. Once the first signing succeeds,
  // every later connection gets that same signature.
  auto first = std::make_shared<std::vector<uint8_t>>();
  return [sign, first](std::vector<uint8_t> message) { return SignOnce(sign, first, std::move(message)); };
}

int Usage() {
  std::cerr << "usage: vless-test-server --port P --uuid UUID [--security none|tls --cert PEM --key PEM] [--log FILE] "
               "[--no-fragment] [--security reality --reality-key PRIVATE --short-id HEX --server-name NAME "
               "--fallback PORT [--mldsa65-seed HEX [--mldsa65-replay]]]\n";
  // Exit code 2 marks a bad command line, as against 1 for options that parse but cannot be used.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the value and skips over it; a flag given last gets empty text.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    // atoi gives 0 for text that is not a number, and 0 fails the port check below.
    if (a == "--port") o.port = std::atoi(value().c_str());
    else if (a == "--uuid") o.uuid = value();
    else if (a == "--security") o.security = value();
    else if (a == "--cert") o.cert = value();
    else if (a == "--key") o.key = value();
    else if (a == "--log") o.log = value();
    else if (a == "--no-fragment") o.fragment = false;
    else if (a == "--reality-key") o.reality_key = value();
    else if (a == "--short-id") o.short_id = value();
    else if (a == "--server-name") o.server_name = value();
    else if (a == "--fallback") o.fallback = std::atoi(value().c_str());
    else if (a == "--mldsa65-seed") o.mldsa65_seed = value();
    else if (a == "--mldsa65-replay") o.mldsa65_replay = true;
    else return Usage();
  }
  auto uuid = common::uuid::ParseString(o.uuid);
  // Unknown flags have already been rejected. Here a bad port, an unparsable UUID or an unknown
  // security mode also lead to the usage text.
  if (o.port <= 0 || o.port > 65535 || !uuid || (o.security != "none" && o.security != "tls" && o.security != "reality"))
    return Usage();

  auto logger = std::make_shared<Logger>();
  // The log is opened for appending, so runs that share a file add to it.
  if (!o.log.empty() && !(logger->f = std::fopen(o.log.c_str(), "a"))) {
    std::perror(o.log.c_str());
    return 1;
  }
  std::shared_ptr<const tls::ServerOptions> tls_options;
  if (o.security == "tls") {
    auto so = std::make_shared<tls::ServerOptions>();
    so->certificate_chain = test::PemCertificates(ReadAll(o.cert));
    auto key = common::crypto::PrivateKey::FromPem(ReadAll(o.key));
    if (so->certificate_chain.empty() || !key) {
      std::cerr << "cannot load --cert/--key\n";
      return 1;
    }
    so->key = std::make_shared<common::crypto::PrivateKey>(std::move(*key));
    tls_options = so;
  }
  std::shared_ptr<const test::RealityServerConfig> reality;
  if (o.security == "reality") {
    // The key must decode to exactly 32 bytes, and the short ID to at most 8.
    auto key = common::encoding::Base64Decode(o.reality_key, common::encoding::Base64Form::kAny);
    auto sid = common::encoding::HexDecode(o.short_id);
    if (!key || key->size() != 32 || !sid || sid->size() > 8 || o.server_name.empty() || o.fallback <= 0 ||
        o.fallback > 65535) {
      std::cerr << "bad --reality-key, --short-id, --server-name or --fallback\n";
      return 1;
    }
    auto cfg = std::make_shared<test::RealityServerConfig>();
    std::copy(key->begin(), key->end(), cfg->private_key.begin());
    // A short ID shorter than 8 bytes is copied to the front, and the rest stays zero.
    std::array<uint8_t, 8> short_id{};
    std::copy(sid->begin(), sid->end(), short_id.begin());
    cfg->short_ids = {short_id};
    cfg->server_names = {o.server_name};
    cfg->fallback_port = static_cast<uint16_t>(o.fallback);
    if (!o.mldsa65_seed.empty()) {
      // Here the seed is only checked to be 32 bytes of hex; the signer is given the hex text
      // itself.
      auto seed = common::encoding::HexDecode(o.mldsa65_seed);
      if (!seed || seed->size() != 32) {
        std::cerr << "bad --mldsa65-seed\n";
        return 1;
      }
      cfg->mldsa65_sign = test::NodeMlDsa65Signer(o.mldsa65_seed);
      // The replay wraps the real signer, so the first proof it makes is the one repeated.
      if (o.mldsa65_replay) cfg->mldsa65_sign = ReplayFirst(cfg->mldsa65_sign);
    }
    reality = cfg;
  }
  asio::io_context io;
  // Binding happens here, before the listening line is printed, so a test that waits for that line
  // can connect at once. std::endl flushes the line.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(o.port)});
  asio::signal_set stop(io, SIGTERM, SIGINT);
  // SIGTERM or SIGINT stops the io_context, so io.run returns and the process exits with 0.
  stop.async_wait([&io](const std::error_code&, int) { io.stop(); });
  asio::co_spawn(io, Accept(std::move(acceptor), logger, tls_options, reality, uuid->bytes, o.fragment), asio::detached);
  std::cout << "listening on 127.0.0.1:" << o.port << std::endl;
  io.run();
  return 0;
}
