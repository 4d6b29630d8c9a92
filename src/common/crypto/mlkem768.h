#pragma once
// ML-KEM-768 (FIPS 203): key generation from the seeds d and z, encapsulation from a chosen
// message m (or fresh randomness), and decapsulation with implicit rejection. Operations on
// secret data run in time independent of the secrets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace vexlo::common::crypto {

inline constexpr size_t kMlKem768EncapsKeySize = 1184;
inline constexpr size_t kMlKem768DecapsKeySize = 2400;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kMlKem768SharedSize = 32;
inline constexpr size_t kMlKem768SeedSize = 64;  // d || z

using MlKem768Shared = std::array<uint8_t, kMlKem768SharedSize>;

struct MlKem768KeyPair {
  std::array<uint8_t, kMlKem768EncapsKeySize> encaps_key;
  std::array<uint8_t, kMlKem768DecapsKeySize> decaps_key;
};

struct MlKem768Encapsulation {
  std::array<uint8_t, kMlKem768CiphertextSize> ciphertext;
  MlKem768Shared shared;
};

// Deterministic key generation from 32-byte d and 32-byte z.
void MlKem768KeyGen(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z, MlKem768KeyPair& out);
// Key generation from fresh randomness.
void MlKem768Generate(MlKem768KeyPair& out);

// Encapsulation to `encaps_key` with the 32-byte message `m`; fails when the key has the wrong
// size or a coefficient that is not reduced modulo q.
Result<MlKem768Encapsulation> MlKem768Encaps(std::span<const uint8_t> encaps_key, std::span<const uint8_t, 32> m);
// Encapsulation with a fresh random message.
Result<MlKem768Encapsulation> MlKem768Encaps(std::span<const uint8_t> encaps_key);

// Decapsulation. A ciphertext of the right size always yields a key: a ciphertext that was not
// made for this key yields the implicit-rejection key. Fails on wrong sizes or a decapsulation
// key whose stored hash of the encapsulation key does not match.
Result<MlKem768Shared> MlKem768Decaps(std::span<const uint8_t> decaps_key, std::span<const uint8_t> ciphertext);

}  // namespace vexlo::common::crypto
