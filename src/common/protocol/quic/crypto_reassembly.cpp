/*
 * Stores CRYPTO bytes at their stream offsets in a fixed array and marks each written byte with
 * one bit in 64-bit words. contiguous counts set bits from offset 0 to find the gap-free prefix.
 */
#include "common/protocol/quic/crypto_reassembly.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vexlo::common::protocol::quic {

void CryptoReassembly::reset() {
  // Only words reached by end_ can hold bits. bytes_ keeps its old content, hidden by the cleared
  // bits.
  std::fill_n(filled_.begin(), (end_ + kWordBits - 1) / kWordBits, uint64_t{0});
  end_ = 0;
}

bool CryptoReassembly::write(uint64_t offset, std::span<const uint8_t> data) {
  // Written as a subtraction so that offset plus size cannot overflow.
  if (offset > kCapacity || data.size() > kCapacity - offset) return false;
  if (data.empty()) return true;
  size_t begin = static_cast<size_t>(offset);
  size_t end = begin + data.size();
  std::memcpy(bytes_.data() + begin, data.data(), data.size());
  for (size_t i = begin; i < end;) {
    size_t word = i / kWordBits, bit = i % kWordBits;
    size_t n = std::min(kWordBits - bit, end - i);
    // Example: 10 bytes at offset 60 set bits 60 to 63 of word 0, then bits 0 to 5 of word 1. A
    // full word is handled separately because shifting by 64 is undefined.
    uint64_t bits = n == kWordBits ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << bit;
    filled_[word] |= bits;
    i += n;
  }
  end_ = std::max(end_, end);
  return true;
}

std::span<const uint8_t> CryptoReassembly::contiguous() const {
  size_t n = 0;
  for (size_t w = 0; w * kWordBits < end_; ++w) {
    if (filled_[w] == ~uint64_t{0}) {
      n += kWordBits;
      continue;
    }
    n += static_cast<size_t>(std::countr_one(filled_[w]));
    break;
  }
  return {bytes_.data(), std::min(n, end_)};
}

}  // namespace vexlo::common::protocol::quic
