#pragma once
// Test fixtures stored as text: one hexadecimal byte string per line.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::testing {

using Bytes = std::vector<uint8_t>;

// Reads SourceDir()/relative_path; every non-empty line is one byte string. Fails the
// calling test (and returns nothing) when the file is missing or malformed.
std::vector<Bytes> ReadHexLines(const std::string& relative_path);

// Decodes a hexadecimal text (white space ignored).
Bytes FromHex(std::string_view hex);

// Lower-case hexadecimal text of bytes.
std::string ToHex(std::span<const uint8_t> b);

// Bytes of a text.
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The concatenation of byte strings.
Bytes Concat(std::initializer_list<const Bytes*> parts);

}  // namespace vexlo::testing
