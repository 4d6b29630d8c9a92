#pragma once
// Hexadecimal text.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vexlo::common::encoding {

// Pairs of hex digits (either case); nothing for odd lengths or other characters.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace vexlo::common::encoding
