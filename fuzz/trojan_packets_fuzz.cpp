// libFuzzer target for what a Trojan server sends back over a UDP session: the packet stream
// (endpoint, length, CRLF, payload) read packet by packet. The first input byte picks how the
// rest is cut into transport reads. Every datagram that comes out must be at most 8192 bytes
// and carry its endpoint; written back as a packet and read again it must give the same
// datagram and endpoint.
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/buf/buffered_reader.h"
#include "pieces_reader.h"
#include "common/log/handler.h"
#include "proxy/trojan/packet.h"

namespace {

using namespace vexlo;
namespace buf = common::buf;

using fuzz::Pieces;

std::shared_ptr<proxy::trojan::PacketReader> ReaderOver(std::span<const uint8_t> in, size_t step) {
  return std::make_shared<proxy::trojan::PacketReader>(
      std::make_shared<buf::BufferedReader>(std::make_shared<Pieces>(in, step)), common::ValueContext{});
}

// Writes the datagram back as one packet and reads it again: the same bytes and endpoint.
asio::awaitable<void> RoundTrip(common::net::Destination from, std::span<const uint8_t> x) {
  auto packet = buf::Buffer::New();
  if (proxy::trojan::WritePacket(*packet, from, x)) co_return;  // too large with its endpoint
  std::span<const uint8_t> bytes = packet->Bytes();
  buf::ReadResult again = co_await ReaderOver(bytes, bytes.size())->ReadMultiBuffer();
  if (again.err || again.mb.size() != 1) __builtin_trap();
  const buf::Buffer* c = *again.mb.begin();
  if (!c->UDP || !(*c->UDP == from)) __builtin_trap();
  std::span<const uint8_t> y = c->Bytes();
  if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) __builtin_trap();
  again.mb.release();
}

asio::awaitable<void> Run(std::span<const uint8_t> data) {
  const size_t step = 1 + data[0] % 64 * 37;
  auto r = ReaderOver(data.subspan(1), step);
  for (int i = 0; i < 10000; ++i) {
    buf::ReadResult rr = co_await r->ReadMultiBuffer();
    for (const buf::Buffer* b : rr.mb) {
      if (b->Len() > proxy::trojan::kMaxPacketPayload || !b->UDP) __builtin_trap();
      co_await RoundTrip(*b->UDP, b->Bytes());
    }
    rr.mb.release();
    if (rr.err) break;
  }
}

// Log messages are made (a dropped packet is reported) but not written.
class Discard final : public common::log::Handler {
 public:
  void Handle(const common::log::Message&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::RegisterHandler(std::make_shared<Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  asio::co_spawn(io, Run({data, size}), asio::detached);
  io.run();
  return 0;
}
