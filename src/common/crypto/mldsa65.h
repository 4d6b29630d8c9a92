#pragma once
// ML-DSA-65 (FIPS 204) signature verification, pure mode with a context string. Used to check
// the extra server proof that a REALITY server may put in its certificate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

namespace vexlo::common::crypto {

inline constexpr size_t kMlDsa65PublicKeySize = 1952;
inline constexpr size_t kMlDsa65SignatureSize = 3309;
inline constexpr size_t kMlDsa65MaxContextSize = 255;

// A parsed public key with its expanded matrix, ready for many verifications.
class MlDsa65PublicKey {
 public:
  // Fails unless `bytes` is exactly 1952 bytes long.
  static Result<MlDsa65PublicKey> Parse(std::span<const uint8_t> bytes);

  // True only when `signature` is a valid signature of `message` with `context` (at most 255
  // bytes) under this key. Any malformed input is simply not valid. Time is linear in the
  // message size; nothing else depends on the input's size.
  bool Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
              std::span<const uint8_t> context = {}) const;

  struct Expanded;

 private:
  explicit MlDsa65PublicKey(std::shared_ptr<const Expanded> e) : e_(std::move(e)) {}
  std::shared_ptr<const Expanded> e_;
};

// One-shot form: parse, then verify; false for a malformed key.
bool MlDsa65Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature, std::span<const uint8_t> context = {});

}  // namespace vexlo::common::crypto
