#pragma once
// Big-endian 16-bit values on byte streams.
//
// A reader is any object with `Result<size_t> Read(std::span<uint8_t>)` (0 bytes = end of
// stream); a writer any object with `Result<size_t> Write(std::span<const uint8_t>)`.
#include <cstdint>
#include <span>

#include "common/result.h"

namespace vexlo::common::serial {

template <class R>
Result<uint16_t> ReadUint16(R& reader) {
  uint8_t b[2];
  size_t have = 0;
  while (have < 2) {
    Result<size_t> n = reader.Read(std::span<uint8_t>(b + have, 2 - have));
    if (!n) return n.error();
    if (*n == 0) return Error::New("common/serial", "unexpected EOF");
    have += *n;
  }
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

template <class W>
Result<size_t> WriteUint16(W& writer, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return writer.Write(std::span<const uint8_t>(b, 2));
}

}  // namespace vexlo::common::serial
