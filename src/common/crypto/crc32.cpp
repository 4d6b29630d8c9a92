/*
 * Computes CRC-32 with slicing-by-8 tables built at compile time. The main loop folds eight bytes
 * per step through all eight tables, and any remainder goes through table 0 one byte at a time.
 * The CRC is inverted on entry and on exit, so passing a previous result as `crc` continues that
 * CRC over the new data.
 */
#include "common/crypto/crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace vexlo::common::crypto {

namespace {

// Slicing by 8: table k maps a byte to its CRC contribution k bytes further on.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Shifts one byte through the reflected polynomial bit by bit. `0u - (c & 1)` is all ones when
    // the low bit is set, so the polynomial is XORed in only then, without a branch.
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  crc = ~crc;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The tables assume lo and hi hold the bytes in little-endian order, so big-endian hosts swap
    // them.
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= crc;
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
          kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^ kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

}  // namespace vexlo::common::crypto
