#pragma once
// Byte helpers shared by the stream and packet code.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "proxy/shadowsocks_2022/protocol.h"

namespace vexlo::proxy::shadowsocks_2022::internal {

inline constexpr std::string_view kPackage = "proxy/shadowsocks_2022";
inline Error Err(std::string text) { return Error::New(kPackage, std::move(text)); }

inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline std::vector<uint8_t> Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// A peer's timestamp more than kMaxTimeDifference seconds from ours is "bad timestamp".
inline Status CheckTime(const Method& m, uint64_t ts) {
  const uint64_t now = static_cast<uint64_t>(m.now());
  const uint64_t max = static_cast<uint64_t>(kMaxTimeDifference);
  // Unsigned, and the second test only runs when ts + max cannot wrap.
  if (ts > now + max || now > ts + max)
    return Err("bad timestamp: " + std::to_string(ts) + ", now " + std::to_string(now));
  return {};
}

}  // namespace vexlo::proxy::shadowsocks_2022::internal
