/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation over polynomials modulo
 * 3329. Each public entry point checks sizes and decodes keys, then runs the inner scheme.
 * PkeKeyGen builds t_hat = A·s + e in the transform domain, PkeEncrypt turns a 32-byte message and
 * randomness into compressed u and v, and PkeDecrypt recovers the message. EncapsInternal derives
 * the shared key and the encryption randomness from the message and the hash of the key. Decaps
 * decrypts, re-encrypts along the same path, and picks without a branch between that key and a
 * rejection key derived from z; noise, seeds and messages are wiped with sodium_memzero.
 */
#include "common/crypto/mlkem768.h"

#include <sodium.h>

#include <cstring>

#include "common/crypto/keccak.h"
#include "common/crypto/rand.h"

namespace vexlo::common::crypto {

namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                  // 256 coefficients of 12 bits
constexpr size_t kVecBytes = kK * kPolyBytes;       // 1152
constexpr size_t kUBytes = kK * kN * kDu / 8;       // 960
constexpr size_t kVBytes = kN * kDv / 8;            // 128
static_assert(kVecBytes + 32 == kMlKem768EncapsKeySize);
static_assert(2 * kVecBytes + 96 == kMlKem768DecapsKeySize);
static_assert(kUBytes + kVBytes == kMlKem768CiphertextSize);

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

// ---- arithmetic modulo q, branch-free ----

// r < 2q -> r mod q.
constexpr uint16_t CondSubQ(uint32_t r) {
  // If r < q the subtraction wraps, the top bit is set and the mask adds q back; e.g. r = 3000
  // stays 3000, while r = 4000 becomes 671.
  uint32_t s = r - kQ;
  s += kQ & (0u - (s >> 31));
  return static_cast<uint16_t>(s);
}

// a < 2^26 -> a mod q (Barrett with floor(2^32 / q)).
constexpr uint16_t Reduce(uint32_t a) {
  // t is floor(a / q) or one less, so a − t·q lies in [0, 2q) and one CondSubQ finishes.
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(a) * 1290167u) >> 32);
  return CondSubQ(a - t * kQ);
}

constexpr uint16_t AddQ(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + b); }
// Adding q first keeps the operand non-negative and below 2q.
constexpr uint16_t SubQ(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + kQ - b); }
// Two factors below q give a product below q² < 2^24, inside Reduce's range.
constexpr uint16_t MulQ(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

constexpr uint16_t PowQ(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (; e; e >>= 1, base = base * base % kQ)
    if (e & 1) r = r * base % kQ;
  return static_cast<uint16_t>(r);
}

constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for the primitive 256th root of unity 17.
constexpr std::array<uint16_t, 128> MakeZetas(bool odd) {
  std::array<uint16_t, 128> z{};
  // kZetas feeds the butterflies of Ntt and InvNtt; kGammas are the constants gamma_i of the 128
  // quadratic factors X² − gamma_i used by MulAcc.
  for (uint32_t i = 0; i < 128; ++i) z[i] = PowQ(17, odd ? 2 * BitRev7(i) + 1 : BitRev7(i));
  return z;
}
constexpr std::array<uint16_t, 128> kZetas = MakeZetas(false);
constexpr std::array<uint16_t, 128> kGammas = MakeZetas(true);
static_assert(kZetas[1] == 1729 && kGammas[0] == 17 && kGammas[1] == 3312 && kGammas[127] == 1175);

// Compress_d(x) = round(2^d x / q) mod 2^d without a division: floor(t / q) for t < 2^23
// equals (t * ceil(2^36 / q)) >> 36.
constexpr uint16_t Compress(uint16_t x, int d) {
  // Adding q/2 before the floor division rounds to nearest, and the mask wraps values near q to 0;
  // e.g. d = 1, x = 3000: t = 7664, floor(t / q) = 2, masked to 0.
  uint64_t t = (uint64_t{x} << d) + kQ / 2;
  return static_cast<uint16_t>(((t * 20642679u) >> 36) & ((1u << d) - 1));
}
constexpr uint16_t Decompress(uint16_t y, int d) {
  // Rounds y·q / 2^d to nearest; e.g. d = 1, y = 1 gives (3329 + 1) >> 1 = 1665.
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}
constexpr bool CompressIsExact(int d) {
  // Exhaustive comparison with the division formula over every x < q, run at compile time.
  for (uint32_t x = 0; x < kQ; ++x) {
    uint32_t want = ((x << d) + kQ / 2) / kQ % (1u << d);
    if (Compress(static_cast<uint16_t>(x), d) != want) return false;
  }
  return true;
}
static_assert(CompressIsExact(1) && CompressIsExact(kDv) && CompressIsExact(kDu));

// ---- the number-theoretic transform ----

void Ntt(Poly& f) {
  // Seven layers, len 128 down to 2, leave 128 pairs of coefficients, each a residue modulo a
  // degree-2 factor; this is why MulAcc multiplies pairs.
  int i = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = MulQ(zeta, f[j + len]);
        f[j + len] = SubQ(f[j], t);
        f[j] = AddQ(f[j], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  // Walks the zetas back from 127 to 1 so each layer undoes the matching layer of Ntt.
  int i = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = AddQ(t, f[j + len]);
        f[j + len] = MulQ(zeta, SubQ(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = MulQ(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the transform domain.
void MulAcc(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    // Multiplies modulo X² − gamma_i: (a0 + a1X)(b0 + b1X) = a0b0 + a1b1·gamma_i + (a0b1 + a1b0)X.
    // Each sum stays below 2q² < 2^26, so Reduce applies.
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = Reduce(a0 * b0 + MulQ(Reduce(a1 * b1), kGammas[i]));
    uint16_t c1 = Reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = AddQ(acc[2 * i], c0);
    acc[2 * i + 1] = AddQ(acc[2 * i + 1], c1);
  }
}

void AddTo(Poly& f, const Poly& g) {
  for (int i = 0; i < kN; ++i) f[i] = AddQ(f[i], g[i]);
}

// ---- encodings ----

// d-bit little-endian packing of 256 coefficients (32 d bytes).
void Encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    // The buffer never holds more than d + 7 bits, which fits for d up to 12.
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// The inverse of Encode: raw d-bit values, not reduced.
void Decode(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{*in++} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// 12-bit decoding reduced modulo q (the values are below 2q); returns whether every raw value
// was already reduced. Constant time in the values.
bool Decode12(const uint8_t* in, Poly& f) {
  Decode(in, 12, f);
  uint32_t bad = 0;
  for (auto& c : f) {
    bad |= ((uint32_t{c} - kQ) >> 31) ^ 1;  // 1 when c >= q
    c = CondSubQ(c);
  }
  return bad == 0;
}

// ---- sampling ----

// The matrix entry A[row][col] in the transform domain, by rejection from SHAKE128(rho||col||row).
void SampleA(const uint8_t* rho, int row, int col, Poly& f) {
  Shake128 xof;
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = static_cast<uint8_t>(col);
  seed[33] = static_cast<uint8_t>(row);
  xof.Absorb(seed);
  uint8_t buf[3 * Shake128::kRate];
  size_t avail = sizeof buf;
  xof.SqueezeBlocks(buf);
  size_t pos = 0;
  int n = 0;
  while (n < kN) {
    if (pos + 3 > avail) {
      xof.SqueezeBlocks(std::span<uint8_t>(buf, Shake128::kRate));
      avail = Shake128::kRate;
      pos = 0;
    }
    // Three bytes yield two 12-bit candidates, and each is kept only if below q.
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) f[n++] = d1;
    // n < kN stops the second candidate from writing past the end once the first one has filled
    // the last slot.
    if (d2 < kQ && n < kN) f[n++] = d2;
  }
}

// A centred binomial sample with eta = 2 from PRF(seed, nonce) = SHAKE256(seed || nonce).
void SampleCbd(const uint8_t* seed, uint8_t nonce, Poly& f) {
  uint8_t in[33];
  std::memcpy(in, seed, 32);
  in[32] = nonce;
  uint8_t buf[128];
  // 128 bytes give 4 bits per coefficient, two for each side of the difference.
  Shake256::Hash(in, buf);
  for (int j = 0; j < 128; ++j) {
    const uint32_t b = buf[j];
    // Adding the even bits to the odd bits leaves each 2-bit field holding one pair's sum; e.g. b
    // = 0x03 gives x0 = 2 and y0 = 0, so f = 2, while b = 0x0C gives q − 2.
    const uint32_t bits = (b & 0x55) + ((b >> 1) & 0x55);  // pairwise bit sums
    const uint32_t x0 = bits & 3, y0 = (bits >> 2) & 3, x1 = (bits >> 4) & 3, y1 = (bits >> 6) & 3;
    // x − y in [−2, 2] is stored as q + x − y, reduced.
    f[2 * j] = CondSubQ(x0 + kQ - y0);
    f[2 * j + 1] = CondSubQ(x1 + kQ - y1);
  }
  sodium_memzero(buf, sizeof buf);
}

// ---- the inner public-key scheme ----

// t_hat, from the 1152 key bytes; false when a coefficient is not reduced.
bool DecodeVec(const uint8_t* in, Vec& v) {
  bool ok = true;
  for (int i = 0; i < kK; ++i) ok &= Decode12(in + i * kPolyBytes, v[i]);
  return ok;
}

void EncodeVec(const Vec& v, uint8_t* out) {
  for (int i = 0; i < kK; ++i) Encode(v[i], 12, out + i * kPolyBytes);
}

// ek_pke = t_hat || rho; dk_pke = s_hat.
void PkeKeyGen(const uint8_t d[32], uint8_t* ek, uint8_t* dk) {
  uint8_t g_in[33];
  std::memcpy(g_in, d, 32);
  // The byte k is appended to d before SHA3-512; the first half of the output is rho, the matrix
  // seed, and the second half is sigma, the noise seed.
  g_in[32] = kK;
  auto g = Sha3_512::Hash(g_in);
  const uint8_t* rho = g.data();
  const uint8_t* sigma = g.data() + 32;
  Vec s, e;
  // Nonces 0–2 go to s and 3–5 go to e, so no two samples share a PRF input.
  uint8_t nonce = 0;
  for (auto& p : s) SampleCbd(sigma, nonce++, p);
  for (auto& p : e) SampleCbd(sigma, nonce++, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  // t starts at zero because MulAcc accumulates into it.
  Vec t{};
  Poly a;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      // Entries are regenerated on demand; PkeEncrypt passes (j, i) to get the transpose.
      SampleA(rho, i, j, a);
      MulAcc(t[i], a, s[j]);
    }
    AddTo(t[i], e[i]);
  }
  EncodeVec(t, ek);
  std::memcpy(ek + kVecBytes, rho, 32);
  EncodeVec(s, dk);
  sodium_memzero(s.data(), sizeof s);
  sodium_memzero(e.data(), sizeof e);
  sodium_memzero(g.data(), g.size());
}

// Encryption of the 32-byte m with randomness r under the decoded t_hat and rho.
void PkeEncrypt(const Vec& t, const uint8_t* rho, const uint8_t m[32], const uint8_t r[32], uint8_t* ct) {
  Vec y, e1;
  Poly e2;
  // Nonces 0–2 go to y, 3–5 go to e1, and 6 goes to e2, since nonce is not incremented again.
  uint8_t nonce = 0;
  for (auto& p : y) SampleCbd(r, nonce++, p);
  for (auto& p : e1) SampleCbd(r, nonce++, p);
  SampleCbd(r, nonce, e2);
  for (auto& p : y) Ntt(p);
  Poly a;
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) {
      SampleA(rho, j, i, a);  // the transposed matrix
      MulAcc(u, a, y[j]);
    }
    // e1 and e2 are added after the inverse transform, so they are never transformed.
    InvNtt(u);
    AddTo(u, e1[i]);
    // u leaves with 10 bits per coefficient and v with 4; PkeDecrypt decompresses both with the
    // same widths.
    for (auto& c : u) c = Compress(c, kDu);
    Encode(u, kDu, ct + i * (kN * kDu / 8));
  }
  Poly v{};
  for (int i = 0; i < kK; ++i) MulAcc(v, t[i], y[i]);
  InvNtt(v);
  AddTo(v, e2);
  for (int i = 0; i < kN; ++i) {
    // Decompress_1 of message bit i: 0 or (q + 1) / 2, selected without a branch.
    const uint16_t bit = (m[i / 8] >> (i % 8)) & 1;
    v[i] = AddQ(v[i], static_cast<uint16_t>((0u - bit) & ((kQ + 1) / 2)));
    v[i] = Compress(v[i], kDv);
  }
  Encode(v, kDv, ct + kUBytes);
  sodium_memzero(y.data(), sizeof y);
  sodium_memzero(e1.data(), sizeof e1);
  sodium_memzero(e2.data(), sizeof e2);
  sodium_memzero(v.data(), sizeof v);
}

void PkeDecrypt(const Vec& s, const uint8_t* ct, uint8_t m[32]) {
  Poly w{}, u;
  for (int i = 0; i < kK; ++i) {
    // u is decompressed and transformed to be multiplied with s_hat, which is stored in the
    // transform domain.
    Decode(ct + i * (kN * kDu / 8), kDu, u);
    for (auto& c : u) c = Decompress(c, kDu);
    Ntt(u);
    MulAcc(w, s[i], u);
  }
  InvNtt(w);
  Poly v;
  Decode(ct + kUBytes, kDv, v);
  std::memset(m, 0, 32);
  for (int i = 0; i < kN; ++i) {
    // v − s·u lies near 0 or near (q + 1)/2, and Compress_1 rounds to the nearer one; e.g. 1600
    // gives t = 4864, floor(t / q) = 1, so bit 1.
    const uint16_t bit = Compress(SubQ(Decompress(v[i], kDv), w[i]), 1);
    m[i / 8] |= static_cast<uint8_t>(bit << (i % 8));
  }
  sodium_memzero(w.data(), sizeof w);
}

// G(m || H(ek)) -> (K, r); encryption of m; the shared key K.
void EncapsInternal(const Vec& t, std::span<const uint8_t> ek, const uint8_t m[32], MlKem768Encapsulation& out) {
  Sha3_512 g;
  g.Absorb(std::span<const uint8_t>(m, 32));
  // The G input is m || H(ek); the first 32 output bytes are the shared key and the last 32 are
  // the encryption randomness.
  g.Absorb(Sha3_256::Hash(ek));
  auto kr = g.Final();
  // rho is the last 32 bytes of ek.
  PkeEncrypt(t, ek.data() + kVecBytes, m, kr.data() + 32, out.ciphertext.data());
  std::memcpy(out.shared.data(), kr.data(), 32);
  sodium_memzero(kr.data(), kr.size());
}

Error SizeError(const char* what, size_t got, size_t want) {
  return Error::New("common/crypto", std::string("ML-KEM-768: ") + what + " of " + std::to_string(got) +
                                         " bytes, want " + std::to_string(want));
}

}  // namespace

void MlKem768KeyGen(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z, MlKem768KeyPair& out) {
  uint8_t* dk = out.decaps_key.data();
  PkeKeyGen(d.data(), out.encaps_key.data(), dk);
  // Decaps reads this layout back by the same offsets: s_hat (1152) || ek (1184) || H(ek) (32) ||
  // z (32).
  std::memcpy(dk + kVecBytes, out.encaps_key.data(), kMlKem768EncapsKeySize);
  auto h = Sha3_256::Hash(out.encaps_key);
  std::memcpy(dk + kVecBytes + kMlKem768EncapsKeySize, h.data(), 32);
  std::memcpy(dk + kVecBytes + kMlKem768EncapsKeySize + 32, z.data(), 32);
}

void MlKem768Generate(MlKem768KeyPair& out) {
  std::array<uint8_t, 64> seed;
  RandBytes(seed);
  // The first 32 random bytes are d and the rest are z.
  MlKem768KeyGen(std::span<const uint8_t, 32>(seed.data(), 32), std::span<const uint8_t, 32>(seed.data() + 32, 32), out);
  sodium_memzero(seed.data(), seed.size());
}

Result<MlKem768Encapsulation> MlKem768Encaps(std::span<const uint8_t> encaps_key, std::span<const uint8_t, 32> m) {
  if (encaps_key.size() != kMlKem768EncapsKeySize)
    return SizeError("encapsulation key", encaps_key.size(), kMlKem768EncapsKeySize);
  Vec t;
  // A coefficient of q or more fails the call rather than being reduced.
  if (!DecodeVec(encaps_key.data(), t))
    return Error::New("common/crypto", "ML-KEM-768: encapsulation key not reduced modulo q");
  MlKem768Encapsulation out;
  EncapsInternal(t, encaps_key, m.data(), out);
  return out;
}

Result<MlKem768Encapsulation> MlKem768Encaps(std::span<const uint8_t> encaps_key) {
  std::array<uint8_t, 32> m;
  RandBytes(m);
  auto r = MlKem768Encaps(encaps_key, m);
  sodium_memzero(m.data(), m.size());
  return r;
}

Result<MlKem768Shared> MlKem768Decaps(std::span<const uint8_t> decaps_key, std::span<const uint8_t> ciphertext) {
  if (decaps_key.size() != kMlKem768DecapsKeySize)
    return SizeError("decapsulation key", decaps_key.size(), kMlKem768DecapsKeySize);
  if (ciphertext.size() != kMlKem768CiphertextSize)
    return SizeError("ciphertext", ciphertext.size(), kMlKem768CiphertextSize);
  const auto ek = decaps_key.subspan(kVecBytes, kMlKem768EncapsKeySize);
  const uint8_t* h = decaps_key.data() + kVecBytes + kMlKem768EncapsKeySize;
  const uint8_t* z = h + 32;
  auto hek = Sha3_256::Hash(ek);
  Vec t;
  // These branches depend only on the key's public parts.
  if (sodium_memcmp(hek.data(), h, 32) != 0 || !DecodeVec(ek.data(), t))
    return Error::New("common/crypto", "ML-KEM-768: decapsulation key is inconsistent");

  Vec s;
  (void)DecodeVec(decaps_key.data(), s);  // reduced either way; no branch on secret data
  uint8_t m[32];
  PkeDecrypt(s, ciphertext.data(), m);
  MlKem768Encapsulation again;
  // The ciphertext counts as genuine only if re-encrypting the recovered m reproduces it byte for
  // byte.
  EncapsInternal(t, ek, m, again);

  // The implicit-rejection key J(z || c).
  MlKem768Shared reject;
  // The rejection key is always computed, match or not.
  Shake256 j;
  j.Absorb(std::span<const uint8_t>(z, 32));
  j.Absorb(ciphertext);
  j.Squeeze(reject);

  // Select without a branch on whether the re-encryption matches.
  uint32_t diff = 0;
  for (size_t i = 0; i < kMlKem768CiphertextSize; ++i) diff |= again.ciphertext[i] ^ ciphertext[i];
  // diff lies in [0, 255]; diff − 1 wraps to all ones only when diff is 0, so bits 8–15 give 0xFF
  // on a match and 0 otherwise.
  uint8_t keep = static_cast<uint8_t>(((diff - 1) >> 8) & 0xFF);  // 0xFF when equal
  // The empty asm with keep as an input and output makes the compiler treat its value as unknown,
  // so the selection below stays a bitwise mask.
  __asm__("" : "+r"(keep));
  MlKem768Shared out;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>((again.shared[i] & keep) | (reject[i] & static_cast<uint8_t>(~keep)));
  sodium_memzero(s.data(), sizeof s);
  sodium_memzero(m, sizeof m);
  sodium_memzero(again.shared.data(), again.shared.size());
  return out;
}

}  // namespace vexlo::common::crypto
