// libFuzzer target for what a VMess server sends back. The first input byte picks the parser;
// the second how the rest is cut into reads:
//   0: the response header envelope (check byte, drain on failure) of a fixed session;
//   1: a response body: byte 2 picks the security (AES-128-GCM, ChaCha20-Poly1305, none), the
//      options (masking, padding, authenticated length) and stream or packet transfer; every
//      chunk is read until the stream ends or fails.
// The session keys are fixed (request key 02 09 10 ..., IV 01 08 0f ...), so seeds made with
// the same keys reach the chunk bodies.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/buf/buffered_reader.h"
#include "pieces_reader.h"
#include "common/crypto/hash.h"
#include "proxy/vmess/encoding.h"

namespace {

using namespace vexlo;
namespace buf = common::buf;

using fuzz::Pieces;

proxy::vmess::ClientSession Session() {
  proxy::vmess::ClientSession s;
  for (int i = 0; i < 16; ++i) {
    s.request_body_iv[i] = static_cast<uint8_t>(i * 7 + 1);
    s.request_body_key[i] = static_cast<uint8_t>(i * 7 + 2);
  }
  auto k = common::crypto::HashOf(common::crypto::HashKind::Sha256, s.request_body_key);
  auto v = common::crypto::HashOf(common::crypto::HashKind::Sha256, s.request_body_iv);
  std::copy_n(k.bytes.begin(), 16, s.response_body_key.begin());
  std::copy_n(v.bytes.begin(), 16, s.response_body_iv.begin());
  s.response_header = 0x5A;
  s.drain_left = 300;
  return s;
}

asio::awaitable<void> Run(std::span<const uint8_t> data) {
  const uint8_t mode = data[0] % 2;
  const size_t step = 1 + data[1] % 64 * 37;
  auto s = Session();
  if (mode == 0) {
    auto r = std::make_shared<buf::BufferedReader>(std::make_shared<Pieces>(data.subspan(2), step));
    (void)co_await proxy::vmess::DecodeResponseHeader(s, r);
    co_return;
  }
  if (data.size() < 3) co_return;
  const uint8_t pick = data[2];
  common::protocol::RequestHeader h;
  static constexpr common::protocol::SecurityType kSec[] = {common::protocol::SecurityType::AES128_GCM,
                                                          common::protocol::SecurityType::CHACHA20_POLY1305,
                                                          common::protocol::SecurityType::NONE};
  h.Security = kSec[pick % 3];
  h.Option = static_cast<uint8_t>(0x01 | (pick & 0x1C));
  h.Command = pick & 0x80 ? common::protocol::RequestCommand::UDP : common::protocol::RequestCommand::TCP;
  auto r = proxy::vmess::DecodeResponseBody(
      s, h, std::make_shared<buf::BufferedReader>(std::make_shared<Pieces>(data.subspan(3), step)));
  if (!r) co_return;
  for (int i = 0; i < 10000; ++i) {
    buf::ReadResult rr = co_await (*r)->ReadMultiBuffer();
    rr.mb.release();
    if (rr.err) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  asio::io_context io;
  asio::co_spawn(io, Run({data, size}), asio::detached);
  io.run();
  return 0;
}
