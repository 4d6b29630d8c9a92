// libFuzzer target for the Vision flow's parsers. The first byte picks what runs, the second how
// the rest is cut into buffers:
//   0: the unframing state machine over the pieces (the peer's frames), then the reader's
//      decision; what comes out is never more than what went in;
//   1: the inner-TLS filter, the record check and the cutting of large buffers (which must keep
//      every byte in order);
//   2: framing the pieces as the writer does and unframing the result, which must give back
//      the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "proxy/vless/vision.h"

namespace {

using namespace vexlo;
namespace buf = common::buf;
namespace vless = proxy::vless;

const vless::UserId kId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

uint32_t g_rand_state = 1;
uint32_t FuzzRand(uint32_t n) {
  g_rand_state = g_rand_state * 1103515245u + 12345u;
  return n == 0 ? 0 : (g_rand_state >> 8) % n;
}

buf::MultiBuffer Pieces(std::span<const uint8_t> in, size_t step) {
  buf::MultiBuffer mb;
  while (!in.empty()) {
    size_t n = std::min({step, in.size(), static_cast<size_t>(buf::kSize)});
    auto b = buf::Buffer::New();
    b->Write(in.first(n));
    mb.push_back(std::move(b));
    in = in.subspan(n);
  }
  return mb;
}

std::string Flat(const buf::MultiBuffer& mb) {
  std::string s;
  for (buf::Buffer* b : mb) s += b->String();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0] % 3;
  size_t step = size_t{data[1]} * 37 + 1;
  std::span<const uint8_t> in(data + 2, size - 2);
  g_rand_state = static_cast<uint32_t>(size);
  switch (mode) {
    case 0: {
      vless::TrafficState st(kId);
      vless::VisionHalf h;
      int64_t out = 0;
      auto mb = Pieces(in, step);
      while (!mb.IsEmpty()) out += vless::MirtUnpadding(mb.pop_front(), st, h)->Len();
      if (out > static_cast<int64_t>(in.size())) __builtin_trap();
      vless::UpdateReaderState(h, data[1] & 1, static_cast<int64_t>(in.size()));
      break;
    }
    case 1: {
      vless::TrafficState st(kId);
      auto mb = Pieces(in, step * 8);
      vless::MirtFilterTls(mb, st);
      (void)vless::IsCompleteRecord(mb);
      std::string before = Flat(mb);
      auto cut = vless::ReshapeMultiBuffer(std::move(mb));
      for (buf::Buffer* b : cut)
        if (b->Len() >= vless::kMaxVisionContent) __builtin_trap();
      if (Flat(cut) != before) __builtin_trap();
      break;
    }
    case 2: {
      vless::TrafficState st(kId);
      std::optional<vless::UserId> id = kId;
      std::string sent, received;
      vless::VisionHalf peer;
      auto mb = Pieces(in, step * 8);
      while (!mb.IsEmpty()) {
        buf::MultiBuffer one;
        one.push_back(mb.pop_front());
        sent += Flat(one);
        vless::MirtFilterTls(one, st);
        if (st.outbound.is_padding)
          one = vless::PadOutgoing(std::move(one), st, st.outbound, id, {}, true, nullptr, FuzzRand);
        for (buf::Buffer* b : one)
          if (b->Len() > buf::kSize) __builtin_trap();
        while (!one.IsEmpty()) {
          auto b = one.pop_front();
          if (peer.within_padding_buffers || st.number_of_packet_to_filter > 0) b = vless::MirtUnpadding(std::move(b), st, peer);
          received += b->String();
        }
        vless::UpdateReaderState(peer, true, 0);
      }
      if (sent != received) __builtin_trap();
      break;
    }
  }
  return 0;
}
