/*
 * Wraps OpenSSL EVP AEAD contexts for four ciphers, using libsodium's HChaCha20 to build
 * XChaCha20-Poly1305 on ChaCha20-Poly1305. New checks the key size and, except for XChaCha20,
 * loads the key into the context once. Each message then calls Begin for nonce and direction,
 * Update for associated data and then the text, and a Finish step that writes or checks the tag.
 * Seal and Open run that sequence over one contiguous buffer.
 */
#include "common/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

namespace vexlo::common::crypto {

namespace {

constexpr std::string_view kPkg = "common/crypto";

// Each cipher is fetched from the provider once for the process.
const EVP_CIPHER* CipherOf(AeadKind k) {
  // A fetch that fails leaves a null pointer, which New reports as an unavailable cipher.
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (k) {
    case AeadKind::Aes128Gcm: return aes128;
    case AeadKind::Aes256Gcm: return aes256;
    // Both ChaCha kinds use the same cipher; XChaCha20 differs only in how Begin derives key and
    // nonce.
    default: return chacha;
  }
}

}  // namespace

size_t AeadKeySize(AeadKind k) { return k == AeadKind::Aes128Gcm ? 16 : 32; }
size_t AeadNonceSize(AeadKind k) { return k == AeadKind::XChaCha20Poly1305 ? 24 : 12; }

struct Aead::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  std::array<uint8_t, 32> key{};  // XChaCha20: the long-term key, a subkey per message
  ~Impl() {
    EVP_CIPHER_CTX_free(ctx);
    // Key material is wiped when the Aead is destroyed.
    sodium_memzero(key.data(), key.size());
  }
};

Aead::Aead(AeadKind kind, std::unique_ptr<Impl> impl) : kind_(kind), impl_(std::move(impl)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

Result<Aead> Aead::New(AeadKind kind, std::span<const uint8_t> key) {
  if (key.size() != AeadKeySize(kind)) return Error::New(kPkg, "bad AEAD key size " + std::to_string(key.size()));
  const EVP_CIPHER* c = CipherOf(kind);
  if (!c) return Error::New(kPkg, "cipher not available");
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_CIPHER_CTX_new();
  if (!impl->ctx) return Error::New(kPkg, "out of memory");
  std::memcpy(impl->key.data(), key.data(), key.size());
  // The key goes into the context once here; Begin later passes no key, only nonce and direction.
  // For XChaCha20 the key stays in Impl, since each message needs its own subkey.
  if (kind != AeadKind::XChaCha20Poly1305 && EVP_CipherInit_ex2(impl->ctx, c, key.data(), nullptr, 1, nullptr) != 1)
    return Error::New(kPkg, "failed to set AEAD key");
  return Aead(kind, std::move(impl));
}

Status Aead::Begin(std::span<const uint8_t> nonce, bool encrypt) {
  if (nonce.size() != NonceSize()) return Error::New(kPkg, "bad AEAD nonce size " + std::to_string(nonce.size()));
  if (kind_ == AeadKind::XChaCha20Poly1305) {
    std::array<uint8_t, 32> sub;
    // The subkey comes from HChaCha20 over the first 16 nonce bytes; the 12-byte nonce is four
    // zero bytes followed by nonce bytes 16 to 23.
    crypto_core_hchacha20(sub.data(), nonce.data(), impl_->key.data(), nullptr);
    std::array<uint8_t, 12> n{};
    std::memcpy(n.data() + 4, nonce.data() + 16, 8);
    int ok = EVP_CipherInit_ex2(impl_->ctx, CipherOf(kind_), sub.data(), n.data(), encrypt ? 1 : 0, nullptr);
    sodium_memzero(sub.data(), sub.size());
    if (ok != 1) return Error::New(kPkg, "failed to set AEAD key");
    return {};
  }
  if (EVP_CipherInit_ex2(impl_->ctx, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) != 1)
    return Error::New(kPkg, "failed to set AEAD nonce");
  return {};
}

Status Aead::Update(std::span<const uint8_t> in, uint8_t* out) {
  int n = 0;
  // Empty input is skipped; with out null, OpenSSL takes the input as associated data rather than
  // text.
  if (!in.empty() && EVP_CipherUpdate(impl_->ctx, out, &n, in.data(), static_cast<int>(in.size())) != 1)
    return Error::New(kPkg, "AEAD update failed");
  return {};
}

Status Aead::FinishSeal(std::span<uint8_t> tag) {
  int n = 0;
  // For these ciphers the final call emits no bytes, so the tag is written only by the GET_TAG
  // control.
  if (tag.size() < kAeadTagSize || EVP_CipherFinal_ex(impl_->ctx, tag.data(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl_->ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag.data()) != 1)
    return Error::New(kPkg, "AEAD seal failed");
  return {};
}

Status Aead::FinishOpen(std::span<const uint8_t> tag) {
  std::array<uint8_t, kAeadTagSize> t;
  int n = 0;
  if (tag.size() < kAeadTagSize) return Error::New(kPkg, "message authentication failed");
  // Copied into a local array because the SET_TAG control takes a writable pointer.
  std::memcpy(t.data(), tag.data(), t.size());
  // The tag must be set before the final call, which is where the check happens.
  if (EVP_CIPHER_CTX_ctrl(impl_->ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, t.data()) != 1 ||
      EVP_CipherFinal_ex(impl_->ctx, t.data(), &n) != 1)
    return Error::New(kPkg, "message authentication failed");
  return {};
}

Status Aead::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad, std::span<uint8_t> buf, size_t plain_len) {
  if (buf.size() < plain_len + kAeadTagSize) return Error::New(kPkg, "AEAD output too short");
  if (auto err = Begin(nonce, true)) return err;
  if (!ad.empty() && Update(ad, nullptr)) return Error::New(kPkg, "AEAD seal failed");
  if (Update(buf.first(plain_len), buf.data())) return Error::New(kPkg, "AEAD seal failed");
  return FinishSeal(buf.subspan(plain_len, kAeadTagSize));
}

Result<size_t> Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad, std::span<uint8_t> buf) {
  if (buf.size() < kAeadTagSize) return Error::New(kPkg, "message authentication failed");
  if (auto err = Begin(nonce, false)) return err;
  // Everything but the last 16 bytes is ciphertext; a buffer of exactly 16 bytes yields an empty
  // plaintext.
  const size_t len = buf.size() - kAeadTagSize;
  if ((!ad.empty() && Update(ad, nullptr)) || Update(buf.first(len), buf.data()))
    return Error::New(kPkg, "message authentication failed");
  if (auto err = FinishOpen(buf.subspan(len))) return err;
  return len;
}

}  // namespace vexlo::common::crypto
