#pragma once
// Reassembly of the CRYPTO stream of Initial packets. Frames may arrive out of order, in
// pieces spread over several packets and datagrams; only bytes actually written are ever
// handed out, so a gap never shows zeros or bytes left over from an earlier use.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vexlo::common::protocol::quic {

class CryptoReassembly {
 public:
  static constexpr size_t kCapacity = 32768;

  // Forgets every byte written so far.
  void reset();
  // Stores `data` at stream offset `offset`. False (nothing stored) when it would end
  // beyond kCapacity.
  bool write(uint64_t offset, std::span<const uint8_t> data);
  // The bytes written without a gap from offset 0.
  std::span<const uint8_t> contiguous() const;

 private:
  static constexpr size_t kWordBits = 64;
  std::array<uint8_t, kCapacity> bytes_;
  std::array<uint64_t, kCapacity / kWordBits> filled_{};  // one bit per byte written
  size_t end_ = 0;  // the largest end written so far
};

}  // namespace vexlo::common::protocol::quic
