/*
 * Implements the Keccak-f[1600] permutation and the byte-oriented sponge behind the SHA-3 and
 * SHAKE classes. The sponge XORs input into the first `rate_` bytes of the 200-byte state and
 * permutes after each full block. The first squeeze applies the padding and switches the sponge to
 * output for good; only Reset brings back absorbing. `pos_` is shared by both phases: while
 * absorbing it counts bytes XORed into the current block, and while squeezing it counts bytes of
 * the current block already handed out.
 */
#include "common/crypto/keccak.h"

#include <bit>
#include <cassert>
#include <cstring>

namespace vexlo::common::crypto {

// Absorb, Finish and Squeeze reinterpret `state_` as bytes, and Load64 reads lanes with memcpy.
// Both match the lane order of the standard only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the sponge views its lanes as bytes");

namespace {

constexpr uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// The iota constants, from the degree-8 LFSR x^8 + x^6 + x^5 + x^4 + 1.
constexpr std::array<uint64_t, 24> MakeRoundConstants() {
  // Each constant sets only bits 0, 1, 3, 7, 15, 31 and 63, that is bit (2^j − 1) for j = 0..6. It
  // takes one LFSR output bit per position, so the LFSR steps seven times per round.
  std::array<uint64_t, 24> rc{};
  uint8_t lfsr = 1;
  for (auto& c : rc) {
    for (int j = 0; j < 7; ++j) {
      if (lfsr & 1) c |= uint64_t{1} << ((1 << j) - 1);
      lfsr = static_cast<uint8_t>((lfsr << 1) ^ ((lfsr & 0x80) ? 0x71 : 0));
    }
  }
  return rc;
}
constexpr std::array<uint64_t, 24> kRoundConstants = MakeRoundConstants();
// Checks the generator at compile time against two entries of the standard table.
static_assert(kRoundConstants[1] == 0x8082 && kRoundConstants[23] == 0x8000000080008008);

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

void KeccakF1600(uint64_t s[25]) {
  // The 25 lanes are copied into locals and written back only after all 24 rounds. `aXY` is lane x
  // + 5·y, so a06 is x = 1, y = 1.
  uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4];
  uint64_t a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9];
  uint64_t a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14];
  uint64_t a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19];
  uint64_t a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
  for (int round = 0; round < 24; ++round) {
    // Theta: c is the parity of each column, and d mixes the neighbouring columns' parities into
    // every lane of a column.
    const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20, c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21,
                   c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22, c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23,
                   c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const uint64_t d0 = c4 ^ Rotl(c1, 1), d1 = c0 ^ Rotl(c2, 1), d2 = c1 ^ Rotl(c3, 1),
                   d3 = c2 ^ Rotl(c4, 1), d4 = c3 ^ Rotl(c0, 1);
    // Rho and pi together: each b is a theta-adjusted lane rotated by its fixed offset and moved
    // to its new position.
    const uint64_t b00 = a00 ^ d0;
    const uint64_t b01 = Rotl(a06 ^ d1, 44);
    const uint64_t b02 = Rotl(a12 ^ d2, 43);
    const uint64_t b03 = Rotl(a18 ^ d3, 21);
    const uint64_t b04 = Rotl(a24 ^ d4, 14);
    const uint64_t b05 = Rotl(a03 ^ d3, 28);
    const uint64_t b06 = Rotl(a09 ^ d4, 20);
    const uint64_t b07 = Rotl(a10 ^ d0, 3);
    const uint64_t b08 = Rotl(a16 ^ d1, 45);
    const uint64_t b09 = Rotl(a22 ^ d2, 61);
    const uint64_t b10 = Rotl(a01 ^ d1, 1);
    const uint64_t b11 = Rotl(a07 ^ d2, 6);
    const uint64_t b12 = Rotl(a13 ^ d3, 25);
    const uint64_t b13 = Rotl(a19 ^ d4, 8);
    const uint64_t b14 = Rotl(a20 ^ d0, 18);
    const uint64_t b15 = Rotl(a04 ^ d4, 27);
    const uint64_t b16 = Rotl(a05 ^ d0, 36);
    const uint64_t b17 = Rotl(a11 ^ d1, 10);
    const uint64_t b18 = Rotl(a17 ^ d2, 15);
    const uint64_t b19 = Rotl(a23 ^ d3, 56);
    const uint64_t b20 = Rotl(a02 ^ d2, 62);
    const uint64_t b21 = Rotl(a08 ^ d3, 55);
    const uint64_t b22 = Rotl(a14 ^ d4, 39);
    const uint64_t b23 = Rotl(a15 ^ d0, 41);
    const uint64_t b24 = Rotl(a21 ^ d1, 2);
    // Chi: within each row of five b lanes, every lane is XORed with (NOT next) AND the one after.
    // Iota then adds the round constant to lane 0 only.
    a00 = b00 ^ (~b01 & b02);
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a00 ^= kRoundConstants[round];
  }
  s[0] = a00; s[1] = a01; s[2] = a02; s[3] = a03; s[4] = a04;
  s[5] = a05; s[6] = a06; s[7] = a07; s[8] = a08; s[9] = a09;
  s[10] = a10; s[11] = a11; s[12] = a12; s[13] = a13; s[14] = a14;
  s[15] = a15; s[16] = a16; s[17] = a17; s[18] = a18; s[19] = a19;
  s[20] = a20; s[21] = a21; s[22] = a22; s[23] = a23; s[24] = a24;
}

void KeccakSponge::Absorb(std::span<const uint8_t> data) {
  assert(!squeezing_);
  auto* bytes = reinterpret_cast<uint8_t*>(state_);
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Finish off a partly filled block first. If the data still does not fill it, return without
  // permuting, so `pos_` stays below `rate_`. For example, with rate 136, pos 100 and 200 bytes,
  // 36 bytes complete the block, one whole block follows, and 28 bytes are left with `pos_` = 28.
  if (pos_ != 0) {
    size_t take = std::min(n, rate_ - pos_);
    for (size_t i = 0; i < take; ++i) bytes[pos_ + i] ^= p[i];
    pos_ += take;
    p += take;
    n -= take;
    if (pos_ < rate_) return;
    KeccakF1600(state_);
    pos_ = 0;
  }
  // Whole blocks are XORed a lane at a time. This relies on every rate used here being a multiple
  // of 8 (136, 168, 72).
  const size_t lanes = rate_ / 8;
  while (n >= rate_) {
    for (size_t i = 0; i < lanes; ++i) state_[i] ^= Load64(p + 8 * i);
    KeccakF1600(state_);
    p += rate_;
    n -= rate_;
  }
  // The tail, shorter than a block, goes into the freshly permuted state from byte 0.
  for (size_t i = 0; i < n; ++i) bytes[i] ^= p[i];
  pos_ = n;
}

void KeccakSponge::Finish() {
  auto* bytes = reinterpret_cast<uint8_t*>(state_);
  // Padding: the domain suffix goes at the first free byte and the final 1 bit at the last rate
  // byte. When `pos_` is `rate_` − 1, both XOR into the same byte, which gives the one-byte
  // padding case. `pos_` is always below `rate_` here, because Absorb permutes as soon as a block
  // fills.
  bytes[pos_] ^= suffix_;
  bytes[rate_ - 1] ^= 0x80;
  KeccakF1600(state_);
  squeezing_ = true;
  pos_ = 0;
}

void KeccakSponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) Finish();
  const auto* bytes = reinterpret_cast<const uint8_t*>(state_);
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    // The next permutation happens only when more bytes are asked for after a block is used up. A
    // squeeze that ends exactly on a block boundary leaves `pos_` == `rate_` and the state
    // unpermuted, and a later Squeeze or SqueezeBlocks permutes first.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    size_t take = std::min(n, rate_ - pos_);
    std::memcpy(p, bytes + pos_, take);
    pos_ += take;
    p += take;
    n -= take;
  }
}

void KeccakSponge::SqueezeBlocks(std::span<uint8_t> out) {
  assert(out.size() % rate_ == 0);
  if (!squeezing_) {
    Finish();
  } else {
    assert(pos_ == rate_ || pos_ == 0);
    // `pos_` == `rate_` means the previous block was fully handed out, so the next block needs a
    // permutation first. `pos_` == 0 only follows Finish, whose output is still unread.
    if (pos_ == rate_) KeccakF1600(state_);
  }
  for (size_t off = 0; off < out.size(); off += rate_) {
    if (off != 0) KeccakF1600(state_);
    std::memcpy(out.data() + off, state_, rate_);
  }
  // Leaves the last copied block marked as used up, so that Squeeze or SqueezeBlocks permutes
  // before giving more output. An empty request consumes nothing, so `pos_` = 0 marks the current
  // block as unread.
  pos_ = out.empty() ? 0 : rate_;
}

void KeccakSponge::Reset() {
  // Keeps `rate_` and `suffix_`, so the object hashes the same function again.
  std::memset(state_, 0, sizeof state_);
  pos_ = 0;
  squeezing_ = false;
}

}  // namespace vexlo::common::crypto
