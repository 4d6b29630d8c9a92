// reality-test-server: a REALITY server for end-to-end tests.
//
//   reality-test-server PORT_FILE LOG_FILE PRIVATE_KEY SHORT_ID SERVER_NAME FALLBACK_PORT RELAY_PORT
//
// Listens on a free loopback port (written to PORT_FILE once listening). A REALITY client
// whose token opens with PRIVATE_KEY (URL-safe base64) and carries SHORT_ID (hex) for
// SERVER_NAME gets the TLS handshake with the HMAC-proof certificate, and its decrypted stream
// is relayed to 127.0.0.1:RELAY_PORT; anyone else is forwarded byte for byte to
// 127.0.0.1:FALLBACK_PORT. One line per connection goes to LOG_FILE ("accepted", "forwarded:
// REASON" or "failed: ERROR"). Runs until killed.
#include <cstdio>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "common/encoding/base64.h"
#include "common/encoding/hex.h"
#include "common/net/socket_conn.h"
#include "support/reality_acceptor.h"

namespace {

std::string g_log;

void Log(const std::string& line) {
  std::ofstream f(g_log, std::ios::app);
  f << line << "\n";
}

asio::awaitable<void> Serve(std::shared_ptr<vexlo::common::net::Conn> sock, vexlo::test::RealityServerConfig cfg, uint16_t relay) {
  auto r = co_await vexlo::test::AcceptReality(sock, cfg);
  if (!r) {
    Log("failed: " + r.error().String());
    (void)sock->Close();
    co_return;
  }
  if (r->forwarded) {
    Log("forwarded: " + r->reason);
    co_return;
  }
  Log("accepted");
  auto target = co_await vexlo::test::DialTcp("127.0.0.1", relay);
  if (!target) {
    Log("failed: " + target.error().String());
    (void)r->conn->Close();
    co_return;
  }
  co_await vexlo::test::RelayConns(r->conn, *target);
}

asio::awaitable<void> Accept(asio::ip::tcp::acceptor& acc, vexlo::test::RealityServerConfig cfg, uint16_t relay) {
  for (;;) {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    auto ex = s.get_executor();
    int fd = s.release();
    auto conn = std::make_shared<vexlo::common::net::SocketConn>(ex, fd, false);
    asio::co_spawn(ex, Serve(conn, cfg, relay), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: reality-test-server PORT_FILE LOG_FILE PRIVATE_KEY SHORT_ID SERVER_NAME FALLBACK_PORT RELAY_PORT\n");
    return 2;
  }
  g_log = argv[2];
  vexlo::test::RealityServerConfig cfg;
  auto key = vexlo::common::encoding::Base64Decode(argv[3], vexlo::common::encoding::Base64Form::kAny);
  auto sid = vexlo::common::encoding::HexDecode(argv[4]);
  if (!key || key->size() != 32 || !sid || sid->size() > 8) {
    std::fprintf(stderr, "bad key or short id\n");
    return 2;
  }
  std::copy(key->begin(), key->end(), cfg.private_key.begin());
  std::array<uint8_t, 8> short_id{};
  std::copy(sid->begin(), sid->end(), short_id.begin());
  cfg.short_ids = {short_id};
  cfg.server_names = {argv[5]};
  cfg.fallback_port = static_cast<uint16_t>(std::atoi(argv[6]));
  uint16_t relay = static_cast<uint16_t>(std::atoi(argv[7]));

  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  {
    std::string tmp = std::string(argv[1]) + ".tmp";
    std::ofstream(tmp) << acc.local_endpoint().port() << "\n";
    std::rename(tmp.c_str(), argv[1]);
  }
  asio::co_spawn(io, Accept(acc, cfg, relay), asio::detached);
  io.run();
  return 0;
}
