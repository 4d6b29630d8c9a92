/*
 * Turns hex text into bytes two characters at a time, high digit first, and gives nothing for an
 * odd length or any character that is not a hex digit.
 */
#include "common/encoding/hex.h"

namespace vexlo::common::encoding {

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "a7" gives hi 10 and lo 7, so the byte is 10 << 4 | 7 = 0xA7.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vexlo::common::encoding
