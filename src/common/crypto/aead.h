#pragma once
// Authenticated ciphers: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 and XChaCha20-Poly1305.
// One Aead holds one key and one cipher context, reused for every message; use one per
// direction. Sealing and opening work in place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

namespace vexlo::common::crypto {

enum class AeadKind { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305, XChaCha20Poly1305 };

constexpr size_t kAeadTagSize = 16;
size_t AeadKeySize(AeadKind k);
size_t AeadNonceSize(AeadKind k);

class Aead {
 public:
  static Result<Aead> New(AeadKind kind, std::span<const uint8_t> key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  AeadKind kind() const { return kind_; }
  size_t NonceSize() const { return AeadNonceSize(kind_); }

  // Encrypts buf[0, plain_len) in place and writes the tag after it; `buf` must hold
  // plain_len + kAeadTagSize bytes.
  Status Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad, std::span<uint8_t> buf, size_t plain_len);
  // Decrypts `buf` (ciphertext then tag) in place; returns the plaintext length. A wrong tag
  // is the error "message authentication failed".
  Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad, std::span<uint8_t> buf);

  // One message in pieces, for a message spread over several buffers: Begin, Update over the
  // pieces in order, then FinishSeal or FinishOpen. Update writes in.size() bytes at `out`,
  // which is `in` itself or storage that does not overlap it.
  Status Begin(std::span<const uint8_t> nonce, bool encrypt);
  Status Update(std::span<const uint8_t> in, uint8_t* out);
  // Writes the tag (kAeadTagSize bytes).
  Status FinishSeal(std::span<uint8_t> tag);
  // Checks the tag; a wrong one is the error "message authentication failed".
  Status FinishOpen(std::span<const uint8_t> tag);

 private:
  struct Impl;
  Aead(AeadKind kind, std::unique_ptr<Impl> impl);
  AeadKind kind_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlo::common::crypto
