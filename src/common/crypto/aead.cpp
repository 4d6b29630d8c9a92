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
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (k) {
    case AeadKind::Aes128Gcm: return aes128;
    case AeadKind::Aes256Gcm: return aes256;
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
  if (kind != AeadKind::XChaCha20Poly1305 && EVP_CipherInit_ex2(impl->ctx, c, key.data(), nullptr, 1, nullptr) != 1)
    return Error::New(kPkg, "failed to set AEAD key");
  return Aead(kind, std::move(impl));
}

Status Aead::init(std::span<const uint8_t> nonce, bool encrypt) {
  if (nonce.size() != nonce_size()) return Error::New(kPkg, "bad AEAD nonce size " + std::to_string(nonce.size()));
  if (kind_ == AeadKind::XChaCha20Poly1305) {
    std::array<uint8_t, 32> sub;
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

Status Aead::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad, std::span<uint8_t> buf, size_t plain_len) {
  if (buf.size() < plain_len + kAeadTagSize) return Error::New(kPkg, "AEAD output too short");
  if (auto err = init(nonce, true)) return err;
  int n = 0;
  if (!ad.empty() && EVP_CipherUpdate(impl_->ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
    return Error::New(kPkg, "AEAD seal failed");
  if (plain_len && EVP_CipherUpdate(impl_->ctx, buf.data(), &n, buf.data(), static_cast<int>(plain_len)) != 1)
    return Error::New(kPkg, "AEAD seal failed");
  if (EVP_CipherFinal_ex(impl_->ctx, buf.data() + plain_len, &n) != 1) return Error::New(kPkg, "AEAD seal failed");
  if (EVP_CIPHER_CTX_ctrl(impl_->ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, buf.data() + plain_len) != 1)
    return Error::New(kPkg, "AEAD seal failed");
  return {};
}

Result<size_t> Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad, std::span<uint8_t> buf) {
  if (buf.size() < kAeadTagSize) return Error::New(kPkg, "message authentication failed");
  if (auto err = init(nonce, false)) return err;
  size_t len = buf.size() - kAeadTagSize;
  int n = 0;
  if (!ad.empty() && EVP_CipherUpdate(impl_->ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
    return Error::New(kPkg, "message authentication failed");
  if (len && EVP_CipherUpdate(impl_->ctx, buf.data(), &n, buf.data(), static_cast<int>(len)) != 1)
    return Error::New(kPkg, "message authentication failed");
  if (EVP_CIPHER_CTX_ctrl(impl_->ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, buf.data() + len) != 1 ||
      EVP_CipherFinal_ex(impl_->ctx, buf.data() + len, &n) != 1)
    return Error::New(kPkg, "message authentication failed");
  return len;
}

}  // namespace vexlo::common::crypto
