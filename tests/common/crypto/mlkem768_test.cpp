/*
 * Checks ML-KEM-768 against known answers from a vector file and against its own round trips. Each
 * vector case runs key generation from fixed seeds, encapsulation from a fixed message and
 * decapsulation, then corrupts one ciphertext byte to check the implicit-rejection key. The second
 * test generates fresh keys, then passes altered keys and ciphertexts to encapsulation and
 * decapsulation, which must return error values rather than keys.
 */
#include "common/crypto/mlkem768.h"

#include <gtest/gtest.h>

#include <vector>

#include "vector_file.h"

using namespace vexlo::common::crypto;
using vexlo::test::HexOf;
using vexlo::test::V;

// Key generation from (d, z), encapsulation from m, decapsulation, and the implicit-rejection
// key of a corrupted ciphertext, against an independent implementation.
TEST(MlKem768, KnownAnswers) {
  auto file = vexlo::test::LoadVectors("mlkem768.json");
  const auto* cases = file.find("cases");
  ASSERT_TRUE(cases && cases->items().size() >= 3);
  for (const auto& c : cases->items()) {
    const auto d = HexOf(c, "d"), z = HexOf(c, "z"), m = HexOf(c, "m");
    MlKem768KeyPair kp;
    // Generation from fixed seeds is deterministic, so both keys can be compared byte for byte
    // with the vector.
    MlKem768KeyGen(std::span<const uint8_t, 32>(d.data(), 32), std::span<const uint8_t, 32>(z.data(), 32), kp);
    ASSERT_EQ(V(kp.encaps_key), HexOf(c, "ek"));
    ASSERT_EQ(V(kp.decaps_key), HexOf(c, "dk"));

    auto enc = MlKem768Encaps(kp.encaps_key, std::span<const uint8_t, 32>(m.data(), 32));
    ASSERT_TRUE(enc.ok()) << enc.error().String();
    EXPECT_EQ(V(enc->ciphertext), HexOf(c, "ct"));
    EXPECT_EQ(V(enc->shared), HexOf(c, "ss"));

    auto dec = MlKem768Decaps(kp.decaps_key, enc->ciphertext);
    ASSERT_TRUE(dec.ok()) << dec.error().String();
    EXPECT_EQ(V(*dec), HexOf(c, "ss"));

    auto bad = V(enc->ciphertext);
    // Decapsulating a corrupted ciphertext still succeeds and returns a key, so the result must be
    // the vector's rejection key and not an error.
    bad[c.find("bad_ct_index")->AsUint64().value()] ^= static_cast<uint8_t>(c.find("bad_ct_xor")->AsUint64().value());
    auto rejected = MlKem768Decaps(kp.decaps_key, bad);
    ASSERT_TRUE(rejected.ok());
    EXPECT_EQ(V(*rejected), HexOf(c, "bad_ss"));
    EXPECT_NE(V(*rejected), HexOf(c, "ss"));
  }
}

// Fresh keys and messages agree with themselves; every wrong-sized or malformed input is an
// error value, never a crash.
TEST(MlKem768, RandomRoundTripAndMalformedInputs) {
  MlKem768KeyPair kp;
  for (int i = 0; i < 5; ++i) {
    // The loop leaves kp holding the last generated pair, which the malformed cases below copy and
    // alter.
    MlKem768Generate(kp);
    auto enc = MlKem768Encaps(kp.encaps_key);
    ASSERT_TRUE(enc.ok());
    auto dec = MlKem768Decaps(kp.decaps_key, enc->ciphertext);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(V(*dec), V(enc->shared));
  }

  auto ek = V(kp.encaps_key);
  auto dk = V(kp.decaps_key);
  auto unreduced = ek;
  unreduced[0] = 0x01;  // first coefficient = 0xD01 = 3329 = q
  // Coefficients are packed 12 bits each, so the low nibble of byte 1 holds bits 8 to 11 of
  // coefficient 0; with byte 0 set to 0x01 the coefficient becomes 0xD01.
  unreduced[1] = (unreduced[1] & 0xF0) | 0x0D;
  // Byte 1151 is the last of the 1152 packed bytes and holds the top eight bits of the last
  // coefficient, so 0xFF makes it at least 0xFF0 = 4080, above q = 3329.
  auto unreduced_last = ek;
  unreduced_last[1151] = 0xFF;  // last coefficient >= 0xFF0
  // The decapsulation key holds 1152 bytes, then the 1184-byte encapsulation key, then that key's
  // hash, so this flips the first hash byte and the next case flips byte 5 of the embedded key.
  auto dk_bad_hash = dk;
  dk_bad_hash[1152 + 1184] ^= 1;
  auto dk_bad_ek = dk;
  dk_bad_ek[1152 + 5] ^= 1;

  struct EncCase {
    const char* name;
    std::vector<uint8_t> ek;
  } enc_cases[] = {{"empty", {}}, {"short", std::vector<uint8_t>(ek.begin(), ek.end() - 1)},
                   {"long", [&] { auto v = ek; v.push_back(0); return v; }()},
                   {"coefficient equal to q", unreduced}, {"last coefficient too large", unreduced_last}};
  // Each bad key must be refused by encapsulation itself, covering both the size check and the
  // coefficient range check.
  for (auto& c : enc_cases) EXPECT_FALSE(MlKem768Encaps(c.ek).ok()) << c.name;

  auto enc = MlKem768Encaps(ek);
  ASSERT_TRUE(enc.ok());
  auto ct = V(enc->ciphertext);
  struct DecCase {
    const char* name;
    std::vector<uint8_t> dk, ct;
  } dec_cases[] = {{"short key", std::vector<uint8_t>(dk.begin(), dk.end() - 1), ct},
                   {"short ciphertext", dk, std::vector<uint8_t>(ct.begin(), ct.end() - 1)},
                   {"empty ciphertext", dk, {}},
                   {"stored key hash changed", dk_bad_hash, ct},
                   {"embedded encapsulation key changed", dk_bad_ek, ct}};
  for (auto& c : dec_cases) EXPECT_FALSE(MlKem768Decaps(c.dk, c.ct).ok()) << c.name;
}
