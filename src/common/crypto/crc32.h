#pragma once
// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), as VMess puts in its auth ID.
#include <cstdint>
#include <span>

namespace vexlo::common::crypto {

// The CRC of `data`, continuing from `crc` (the CRC of the bytes before it; 0 to start), as
// zlib's crc32 counts.
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace vexlo::common::crypto
