#pragma once
// UUIDs: 16 bytes, printed lower-case 8-4-4-4-12.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vexlo::common::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

// A random version-4 identifier.
UUID New();

// 32 to 36 characters: five hexadecimal groups of 8, 4, 4, 4 and 12, each optionally preceded
// by one "-"; anything left over is an error. 1 to 30 characters: the name-based (version 5,
// SHA-1) identifier of the text in the all-zero namespace. Other lengths: "invalid UUID: " + s.
Result<UUID> ParseString(std::string_view s);

}  // namespace vexlo::common::uuid
