// libFuzzer target for what a Shadowsocks 2022 server sends back over UDP. The first input byte
// picks the parser:
//   0: an opened server packet body (type, time, session ID, padding, source address);
//   1: a whole AES-128 packet (separate header, then the sealed body);
//   2: a whole ChaCha packet (XChaCha20-Poly1305 nonce, then the sealed IDs and body).
// Packets are fed to one session, so replay and server-session bookkeeping are exercised too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buf/buffer.h"
#include "proxy/shadowsocks_2022/protocol.h"

namespace {

using namespace vexlo;
using proxy::shadowsocks_2022::Method;

std::shared_ptr<Method> MakeMethod(const char* name, const char* key) {
  auto m = proxy::shadowsocks_2022::NewMethod(name, key);
  if (!m) __builtin_trap();
  (*m)->now = [] { return int64_t{1700000000}; };
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto aes = MakeMethod("2022-blake3-aes-128-gcm", "EBESExQVFhcYGRobHB0eHw==");
  static auto chacha = MakeMethod("2022-blake3-chacha20-poly1305", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=");
  static auto aes_session = std::move(*proxy::shadowsocks_2022::UdpSession::New(aes));
  static auto chacha_session = std::move(*proxy::shadowsocks_2022::UdpSession::New(chacha));
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = proxy::shadowsocks_2022::ParseServerBody(*aes, 0x0102030405060708, in);
      if (r && r->payload_at > in.size()) __builtin_trap();
      break;
    }
    case 1:
    case 2: {
      if (in.size() > 8192) return 0;
      auto b = common::buf::Buffer::New();
      b->Write(in);
      auto& s = data[0] % 3 == 1 ? aes_session : chacha_session;
      if (!s->Decode(*b) && b->Len() > static_cast<int32_t>(in.size())) __builtin_trap();
      break;
    }
  }
  return 0;
}
