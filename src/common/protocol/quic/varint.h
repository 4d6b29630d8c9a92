#pragma once
// QUIC variable-length integers: the two high bits of the first byte give the length
// (1, 2, 4 or 8 bytes), the remaining bits hold the value in network byte order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexlo::common::protocol::quic {

// Reads one integer at `pos` and advances `pos` past it; nothing (and `pos` unchanged)
// when the data ends inside the integer.
inline std::optional<uint64_t> ReadVarint(std::span<const uint8_t> data, size_t& pos) {
  if (pos >= data.size()) return std::nullopt;
  size_t len = size_t{1} << (data[pos] >> 6);
  if (data.size() - pos < len) return std::nullopt;
  uint64_t v = data[pos] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | data[pos + i];
  pos += len;
  return v;
}

}  // namespace vexlo::common::protocol::quic
