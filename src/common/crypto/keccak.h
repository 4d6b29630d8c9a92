#pragma once
// Keccak-f[1600] and the SHA-3 family: SHA3-256, SHA3-512 and the SHAKE128/SHAKE256
// extendable-output functions with an unbounded squeeze stream (the VMess length mask reads
// two bytes at a time for the life of a connection).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vexlo::common::crypto {

// The Keccak-f[1600] permutation over 25 little-endian lanes.
void KeccakF1600(uint64_t state[25]);

// A Keccak sponge with a fixed rate (bytes) and domain-separation suffix. Absorb any number of
// times, then squeeze any number of times; the first squeeze pads and ends absorbing.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate, uint8_t suffix) : rate_(rate), suffix_(suffix) {}

  // Absorbing after the first squeeze is a programming error (asserted).
  void Absorb(std::span<const uint8_t> data);
  void Squeeze(std::span<uint8_t> out);
  // Squeezes whole rate-sized blocks straight into `out` (size a multiple of the rate); the
  // stream must be at a block boundary (fresh or only block-squeezed so far).
  void SqueezeBlocks(std::span<uint8_t> out);
  // Back to the empty state.
  void Reset();
  size_t rate() const { return rate_; }

 private:
  void Finish();

  uint64_t state_[25] = {};
  size_t rate_;
  size_t pos_ = 0;  // absorbing: bytes taken into the current block; squeezing: bytes handed out
  uint8_t suffix_;
  bool squeezing_ = false;
};

// SHAKE128 (rate 168) and SHAKE256 (rate 136): absorb, then squeeze as much as wanted.
template <size_t kRateBytes>
class Shake : public KeccakSponge {
 public:
  static constexpr size_t kRate = kRateBytes;
  Shake() : KeccakSponge(kRate, 0x1F) {}
  explicit Shake(std::span<const uint8_t> data) : Shake() { Absorb(data); }
  static void Hash(std::span<const uint8_t> data, std::span<uint8_t> out) {
    Shake x(data);
    x.Squeeze(out);
  }
};
using Shake128 = Shake<168>;
using Shake256 = Shake<136>;

// Incremental SHA3-256 / SHA3-512: Absorb, then Final once.
template <size_t kDigestBytes>
class Sha3 : public KeccakSponge {
 public:
  using Digest = std::array<uint8_t, kDigestBytes>;
  Sha3() : KeccakSponge(200 - 2 * kDigestBytes, 0x06) {}
  Digest Final() {
    Digest d;
    Squeeze(d);
    return d;
  }
  static Digest Hash(std::span<const uint8_t> data) {
    Sha3 h;
    h.Absorb(data);
    return h.Final();
  }
};
using Sha3_256 = Sha3<32>;
using Sha3_512 = Sha3<64>;

}  // namespace vexlo::common::crypto
