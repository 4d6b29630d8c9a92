/*
 * Verifies ML-DSA-65 signatures against a public key. Parse does the per-key work once: it expands
 * the matrix A from the seed, lifts and transforms t1, and hashes the whole key into tr, all kept
 * in an immutable Expanded. Verify unpacks z and the hints from the signature and rejects
 * malformed ones. It then hashes tr, the context and the message into mu and computes A·z − c·t1
 * coefficientwise in the transform domain. It recovers the high bits with the hints and accepts
 * only when rehashing mu with them reproduces c_tilde.
 */
#include "common/crypto/mldsa65.h"

#include <cstring>

#include "common/crypto/keccak.h"

namespace vexlo::common::crypto {

namespace {

constexpr int kN = 256;
constexpr int kK = 6;                    // rows of A
constexpr int kL = 5;                    // columns of A
constexpr int64_t kQ = 8380417;
constexpr int kD = 13;                   // dropped bits of t
constexpr int kTau = 49;                 // nonzero coefficients of the challenge
constexpr int32_t kGamma1 = 1 << 19;
// 2·gamma2 = (q − 1) / 16 cuts [0, q) into 16 intervals, which is why UseHint yields values in [0,
// 16) and w1 packs two per byte.
constexpr int32_t kGamma2 = (kQ - 1) / 32;
constexpr int32_t kBeta = kTau * 4;      // tau * eta
constexpr int kOmega = 55;               // most hint bits
constexpr size_t kCTildeBytes = 48;
constexpr size_t kZPolyBytes = kN * 20 / 8;   // 640
constexpr size_t kT1PolyBytes = kN * 10 / 8;  // 320
constexpr size_t kW1Bytes = kK * kN * 4 / 8;  // 768
static_assert(32 + kK * kT1PolyBytes == kMlDsa65PublicKeySize);
static_assert(kCTildeBytes + kL * kZPolyBytes + kOmega + kK == kMlDsa65SignatureSize);

using Poly = std::array<int32_t, kN>;  // coefficients in [0, q) unless said otherwise

// % keeps the sign of a, so a negative remainder is raised by q; e.g. a = −5 gives q − 5.
constexpr int32_t ModQ(int64_t a) {
  int64_t r = a % kQ;
  return static_cast<int32_t>(r < 0 ? r + kQ : r);
}

constexpr int32_t PowQ(int64_t base, uint32_t e) {
  int64_t r = 1;
  for (; e; e >>= 1, base = base * base % kQ)
    if (e & 1) r = r * base % kQ;
  return static_cast<int32_t>(r);
}

// Entry k is 1753 raised to the 8-bit reversal of k, the order in which Ntt consumes the roots;
// e.g. k = 1 reverses to 128.
constexpr std::array<int32_t, 256> MakeZetas() {
  std::array<int32_t, 256> z{};
  for (uint32_t k = 0; k < 256; ++k) {
    uint32_t rev = 0;
    for (int b = 0; b < 8; ++b) rev |= ((k >> b) & 1) << (7 - b);
    z[k] = PowQ(1753, rev);  // 1753 is a primitive 512th root of unity modulo q
  }
  return z;
}
constexpr std::array<int32_t, 256> kZetas = MakeZetas();
// x^256 = −1 in the prime field means 1753 has order exactly 512.
static_assert(kZetas[0] == 1 && PowQ(1753, 256) == kQ - 1);

// Eight layers, len 128 down to 1, take zetas from index 1 upward and split each polynomial into
// 256 independent residues, so Verify can multiply coefficientwise.
void Ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = ModQ(z * w[j + len]);
        w[j + len] = ModQ(int64_t{w[j]} - t);
        w[j] = ModQ(int64_t{w[j]} + t);
      }
    }
  }
}

// Undoes Ntt with the layers in reverse order, walking the zetas down from 255 and using q − zeta,
// the negated root, before the final scaling.
void InvNtt(Poly& w) {
  int m = 256;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = w[j];
        w[j] = ModQ(int64_t{t} + w[j + len]);
        w[j + len] = ModQ(z * ModQ(int64_t{t} - w[j + len]));
      }
    }
  }
  for (auto& c : w) c = ModQ(int64_t{c} * 8347681);  // 256^-1 mod q
}

// A[row][col] in the transform domain by rejection from SHAKE128(rho || col || row).
void ExpandEntry(const uint8_t* rho, int row, int col, Poly& a) {
  // seed = rho || col || row, with the column byte first.
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = static_cast<uint8_t>(col);
  seed[33] = static_cast<uint8_t>(row);
  Shake128 xof(seed);
  uint8_t buf[5 * Shake128::kRate];  // 280 candidates; about 256 / 0.998 are needed
  xof.SqueezeBlocks(buf);
  size_t pos = 0, avail = sizeof buf;
  for (int n = 0; n < kN;) {
    // Both the first buffer and a one-block refill hold a multiple of 3 bytes, so a refill never
    // drops part of a candidate.
    if (pos + 3 > avail) {
      xof.SqueezeBlocks(std::span<uint8_t>(buf, Shake128::kRate));
      pos = 0;
      avail = Shake128::kRate;
    }
    // Three little-endian bytes with the top bit cleared give a 23-bit candidate; only values
    // below q are kept, so coefficients come out uniform in [0, q).
    const int32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
    pos += 3;
    if (v < kQ) a[n++] = v;
  }
}

// The challenge polynomial with tau coefficients of +-1, from SHAKE256(c_tilde).
void SampleInBall(const uint8_t* c_tilde, Poly& c) {
  Shake256 xof(std::span<const uint8_t>(c_tilde, kCTildeBytes));
  // These 8 bytes supply one sign bit per nonzero coefficient, lowest bit first; 49 of the 64 are
  // used.
  uint8_t signs_bytes[8];
  xof.Squeeze(signs_bytes);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{signs_bytes[i]} << (8 * i);
  c.fill(0);
  // For each i from 207 to 255, a byte j ≤ i is drawn by rejection, the old c[j] moves to c[i],
  // and j gets ±1, with −1 stored as q − 1. c[i] is still zero before its step, so each step adds
  // exactly one nonzero.
  for (int i = kN - kTau; i < kN; ++i) {
    uint8_t j;
    do {
      xof.Squeeze(std::span<uint8_t>(&j, 1));
    } while (j > i);
    c[i] = c[j];
    c[j] = (signs & 1) ? static_cast<int32_t>(kQ - 1) : 1;
    signs >>= 1;
  }
}

// Unpacks 256 little-endian values of `bits` bits each.
void Unpack(const uint8_t* in, int bits, std::array<int32_t, kN>& out) {
  // For the widths used here (10 and 20), the buffer never holds more than 27 bits.
  uint64_t acc = 0;
  int have = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (int i = 0; i < kN; ++i) {
    while (have < bits) {
      acc |= uint64_t{*in++} << have;
      have += 8;
    }
    out[i] = static_cast<int32_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

// HighBits of r with the hint applied, in [0, 16).
int32_t UseHint(bool hint, int32_t r) {
  // r0 becomes r mod 2·gamma2 moved into (−gamma2, gamma2], so r − r0 is a multiple of 2·gamma2.
  int32_t r0 = r % (2 * kGamma2);
  if (r0 > kGamma2) r0 -= 2 * kGamma2;
  int32_t r1;
  // Here r1 would be 16; it is folded to 0, with r0 lowered by one.
  if (r - r0 == kQ - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (r - r0) / (2 * kGamma2);
  }
  if (!hint) return r1;
  // The hint moves r1 one step around the 16 values, up when r0 is positive and down otherwise;
  // e.g. r = 0 gives r0 = 0 and r1 = 0, so a set hint returns 15.
  return r0 > 0 ? (r1 + 1) & 15 : (r1 + 15) & 15;
}

// The hint block: kOmega positions, then for each row the running count of positions. Every
// count within [previous, kOmega], positions strictly increasing within a row, unused
// positions zero; otherwise malformed.
bool UnpackHints(const uint8_t* y, std::array<std::array<bool, kN>, kK>& h) {
  for (auto& row : h) row.fill(false);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    // Each count is the cumulative end of row i's positions; e.g. counts 2, 2, 5 mean two
    // positions for row 0, none for row 1 and three for row 2.
    const int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    for (; index < end; ++index) {
      // The comparison runs only within a row, so the positions may restart at any value in the
      // next row.
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = true;
    }
  }
  for (int i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

}  // namespace

// Held through a shared_ptr to const, so copies of a key share one expansion.
struct MlDsa65PublicKey::Expanded {
  std::array<std::array<Poly, kL>, kK> a;  // the matrix, transform domain
  std::array<Poly, kK> t1;                 // NTT(t1 * 2^d)
  std::array<uint8_t, 64> tr;              // SHAKE256(public key)
};

Result<MlDsa65PublicKey> MlDsa65PublicKey::Parse(std::span<const uint8_t> bytes) {
  if (bytes.size() != kMlDsa65PublicKeySize)
    return Error::New("common/crypto", "ML-DSA-65: public key of " + std::to_string(bytes.size()) +
                                           " bytes, want " + std::to_string(kMlDsa65PublicKeySize));
  auto e = std::make_shared<Expanded>();
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kL; ++j) ExpandEntry(bytes.data(), i, j, e->a[i][j]);
  for (int i = 0; i < kK; ++i) {
    Unpack(bytes.data() + 32 + i * kT1PolyBytes, 10, e->t1[i]);
    for (auto& c : e->t1[i]) c <<= kD;  // below 2^23 < q
    Ntt(e->t1[i]);
  }
  // tr is the 64-byte SHAKE256 of the whole encoded key and is absorbed first into mu.
  Shake256::Hash(bytes, e->tr);
  return MlDsa65PublicKey(std::move(e));
}

bool MlDsa65PublicKey::Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                              std::span<const uint8_t> context) const {
  if (signature.size() != kMlDsa65SignatureSize || context.size() > kMlDsa65MaxContextSize) return false;
  const uint8_t* c_tilde = signature.data();

  std::array<Poly, kL> z;
  for (int j = 0; j < kL; ++j) {
    Unpack(signature.data() + kCTildeBytes + j * kZPolyBytes, 20, z[j]);
    for (auto& c : z[j]) {
      c = kGamma1 - c;  // in (-gamma1, gamma1]
      // Rejects any coefficient whose magnitude reaches gamma1 − beta, before any further work.
      if (c >= kGamma1 - kBeta || c <= -(kGamma1 - kBeta)) return false;
      // Negative values become q + c, giving Ntt inputs in [0, q).
      c = ModQ(c);
    }
    Ntt(z[j]);
  }
  std::array<std::array<bool, kN>, kK> h;
  if (!UnpackHints(signature.data() + kCTildeBytes + kL * kZPolyBytes, h)) return false;

  // mu = SHAKE256(tr || 0 || |ctx| || ctx || M)
  uint8_t mu[64];
  {
    Shake256 x(e_->tr);
    // The length fits in one byte because longer contexts were rejected above.
    const uint8_t prefix[2] = {0, static_cast<uint8_t>(context.size())};
    x.Absorb(prefix);
    x.Absorb(context);
    x.Absorb(message);
    x.Squeeze(mu);
  }

  Poly c;
  SampleInBall(c_tilde, c);
  Ntt(c);

  uint8_t w1[kW1Bytes];
  for (int i = 0; i < kK; ++i) {
    Poly w;
    for (int n = 0; n < kN; ++n) {
      int64_t acc = 0;
      // Each product is reduced before it is summed, so acc stays within (−q, 5q) and ModQ brings
      // it back to [0, q).
      for (int j = 0; j < kL; ++j) acc += int64_t{e_->a[i][j][n]} * z[j][n] % kQ;
      acc -= int64_t{c[n]} * e_->t1[i][n] % kQ;
      w[n] = ModQ(acc);
    }
    InvNtt(w);
    // Two 4-bit high parts per byte, the even coefficient in the low nibble; row i fills bytes
    // 128·i to 128·i + 127.
    for (int n = 0; n < kN; n += 2)
      w1[i * 128 + n / 2] = static_cast<uint8_t>(UseHint(h[i][n], w[n]) | (UseHint(h[i][n + 1], w[n + 1]) << 4));
  }

  uint8_t again[kCTildeBytes];
  // The signature is accepted only if SHAKE256(mu || w1) reproduces its first 48 bytes.
  Shake256 x(mu);
  x.Absorb(w1);
  x.Squeeze(again);
  return std::memcmp(again, c_tilde, kCTildeBytes) == 0;
}

bool MlDsa65Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature, std::span<const uint8_t> context) {
  auto key = MlDsa65PublicKey::Parse(public_key);
  // A malformed key gives false, the same as an invalid signature.
  return key.ok() && key->Verify(message, signature, context);
}

}  // namespace vexlo::common::crypto
