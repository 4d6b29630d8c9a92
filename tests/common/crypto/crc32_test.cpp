#include "common/crypto/crc32.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

using namespace vexlo::common::crypto;

namespace {

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// The standard check value, and values from Python's zlib.crc32 for lengths on both sides of
// the 8-byte step; every input also in two pieces continued from the first piece's CRC.
TEST(Crc32, KnownValuesWholeAndContinued) {
  EXPECT_EQ(Crc32(Bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(Bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  EXPECT_EQ(Crc32(Bytes("")), 0u);
  const struct {
    size_t len;
    uint32_t crc;
  } cases[] = {{1, 0x4B0BBE37}, {3, 0x6D58AF33},  {7, 0x54491CDB},  {8, 0xE2E35978},   {9, 0x3D351CFE},  {15, 0x7C619EDC},
               {16, 0x191F3D9F}, {17, 0x7BA75EE3}, {31, 0xD07F9B5B}, {64, 0xCBD9ECF0}, {1000, 0x17BC2A46}, {4097, 0xCB3097E5}};
  for (const auto& c : cases) {
    const auto data = Pattern(c.len);
    EXPECT_EQ(Crc32(data), c.crc) << c.len;
    for (size_t cut : {size_t{0}, size_t{1}, c.len / 2, c.len - 1}) {
      std::span<const uint8_t> all(data);
      EXPECT_EQ(Crc32(all.subspan(cut), Crc32(all.first(cut))), c.crc) << c.len << " cut at " << cut;
    }
  }
}
