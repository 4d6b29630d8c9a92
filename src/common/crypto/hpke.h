#pragma once
// Hybrid public key encryption (RFC 9180), base mode only: DHKEM(X25519, HKDF-SHA256) with
// HKDF-SHA256 and the AEADs AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305. Encrypted client
// hellos use it: the client seals its inner hello to the server's published key.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/crypto/aead.h"
#include "common/crypto/hash.h"
#include "common/crypto/keys.h"
#include "common/result.h"

namespace vexlo::common::crypto::hpke {

constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
constexpr uint16_t kKdfHkdfSha256 = 0x0001;
constexpr uint16_t kAeadAes128Gcm = 0x0001, kAeadAes256Gcm = 0x0002, kAeadChaCha20Poly1305 = 0x0003;
constexpr size_t kEncSize = 32;  // the encapsulated key of DHKEM(X25519)

// Whether this build serves the pair (KDF, AEAD) with DHKEM(X25519, HKDF-SHA256).
bool Supported(uint16_t kdf_id, uint16_t aead_id);

// The KEM's key pair from input keying material (DeriveKeyPair).
X25519KeyPair DeriveKeyPair(std::span<const uint8_t> ikm);

// One direction's encryption context. Each Seal/Open uses the next sequence number; a failed
// Open does not advance it.
class Context {
 public:
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  // Encrypts buf[0, plain_len) in place and appends the tag (buf holds plain_len + 16 bytes).
  Status Seal(std::span<const uint8_t> aad, std::span<uint8_t> buf, size_t plain_len);
  // Decrypts ciphertext-then-tag in place; returns the plaintext length.
  Result<size_t> Open(std::span<const uint8_t> aad, std::span<uint8_t> buf);
  // The exported secret of `out.size()` bytes for `exporter_context`.
  Status Export(std::span<const uint8_t> exporter_context, std::span<uint8_t> out) const;
  uint64_t seq() const { return seq_; }

 private:
  friend struct Setup;
  Context(Aead aead, std::array<uint8_t, 12> base_nonce, Digest exporter, uint16_t aead_id)
      : aead_(std::move(aead)), base_nonce_(base_nonce), exporter_(exporter), aead_id_(aead_id) {}
  std::array<uint8_t, 12> Nonce() const;
  Aead aead_;
  std::array<uint8_t, 12> base_nonce_;
  Digest exporter_;
  uint16_t aead_id_;
  uint64_t seq_ = 0;
};

struct SenderContext {
  std::array<uint8_t, kEncSize> enc{};  // sent to the recipient
  Context context;
};

// The sender's setup to the recipient's public key. `ephemeral_private`, when given, replaces
// the random ephemeral key (known-answer tests).
Result<SenderContext> SetupBaseS(std::span<const uint8_t> recipient_public, std::span<const uint8_t> info, uint16_t kdf_id,
                                 uint16_t aead_id, std::optional<Bytes32> ephemeral_private = std::nullopt);
// The recipient's setup from the encapsulated key and its private key.
Result<Context> SetupBaseR(std::span<const uint8_t> enc, std::span<const uint8_t> recipient_private, std::span<const uint8_t> info,
                           uint16_t kdf_id, uint16_t aead_id);

}  // namespace vexlo::common::crypto::hpke
