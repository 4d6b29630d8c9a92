#pragma once
// UTF-8: the one decoder and encoder of the code base. Valid means the standard's definition:
// no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexlo::common::encoding {

inline constexpr uint32_t kReplacementRune = 0xFFFD;

struct Rune {
  uint32_t code = kReplacementRune;  // U+FFFD for a broken sequence
  size_t len = 1;                    // bytes taken; 1 for a broken sequence
  bool valid = false;
};

// The rune that starts at `s[i]` (`i` < `s.size()`).
Rune DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of `code` (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(uint32_t code, std::string& out);
// `s` with each byte that starts no valid sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

}  // namespace vexlo::common::encoding
