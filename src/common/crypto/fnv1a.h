#pragma once
// 32-bit FNV-1a (offset basis 0x811C9DC5, prime 16777619): the VMess header check and the
// mKCP "original" datagram check.
#include <cstdint>
#include <span>

namespace vexlo::common::crypto {

class Fnv1a32 {
 public:
  Fnv1a32& Update(std::span<const uint8_t> data) {
    for (uint8_t b : data) h_ = (h_ ^ b) * 16777619u;
    return *this;
  }
  uint32_t Sum() const { return h_; }
  static uint32_t Hash(std::span<const uint8_t> data) { return Fnv1a32().Update(data).Sum(); }

 private:
  uint32_t h_ = 0x811C9DC5u;
};

}  // namespace vexlo::common::crypto
