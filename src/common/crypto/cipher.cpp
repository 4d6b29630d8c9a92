/*
 * Unauthenticated AES-CTR and AES-ECB on OpenSSL's EVP interface. Each cipher is fetched once into
 * a static table and chosen by key size. Each object owns a context pair behind a private Ctx. CTR
 * uses only the encrypting context, since its key stream XOR works in both directions. ECB keys a
 * separate decrypting context and turns padding off in both. All processing is in place.
 */
#include "common/crypto/cipher.h"

#include <openssl/evp.h>

namespace vexlo::common::crypto {

namespace {

constexpr std::string_view kPkg = "common/crypto";

const EVP_CIPHER* aes(std::string_view mode, size_t key_size) {
  // These statics are filled on the first call, and C++ makes that initialisation thread-safe.
  // Index 0, 1 and 2 hold the 128, 192 and 256-bit variants.
  static const EVP_CIPHER* ctr[] = {EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr), EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr),
                                    EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)};
  static const EVP_CIPHER* ecb[] = {EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr), EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
                                    EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)};
  // For example, a 24-byte key gives i = 1 and so AES-192. Any other size returns nullptr, which
  // New reports as a bad key size.
  int i = key_size == 16 ? 0 : key_size == 24 ? 1 : key_size == 32 ? 2 : -1;
  if (i < 0) return nullptr;
  // Any mode string other than "ctr" selects ECB.
  return mode == "ctr" ? ctr[i] : ecb[i];
}

struct CtxPair {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = nullptr;
  ~CtxPair() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

void run(EVP_CIPHER_CTX* c, std::span<uint8_t> data) {
  int n = 0;
  // The input and output pointers are the same, so the transform runs in place. An empty span is
  // skipped without calling OpenSSL.
  if (!data.empty()) EVP_CipherUpdate(c, data.data(), &n, data.data(), static_cast<int>(data.size()));
}

}  // namespace

struct AesCtr::Ctx : CtxPair {};
AesCtr::AesCtr(std::unique_ptr<Ctx> c) : ctx_(std::move(c)) {}
AesCtr::AesCtr(AesCtr&&) noexcept = default;
AesCtr& AesCtr::operator=(AesCtr&&) noexcept = default;
AesCtr::~AesCtr() = default;

Result<AesCtr> AesCtr::New(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  const EVP_CIPHER* c = aes("ctr", key.size());
  if (!c) return Error::New(kPkg, "bad AES key size " + std::to_string(key.size()));
  if (iv.size() != 16) return Error::New(kPkg, "bad AES-CTR IV size " + std::to_string(iv.size()));
  auto ctx = std::make_unique<Ctx>();
  // The last flag 1 means encrypt. For CTR this same context serves both directions, which is why
  // Ctx leaves `dec` null here.
  if (EVP_CipherInit_ex2(ctx->enc, c, key.data(), iv.data(), 1, nullptr) != 1) return Error::New(kPkg, "failed to set AES key");
  return AesCtr(std::move(ctx));
}

void AesCtr::Xor(std::span<uint8_t> data) { run(ctx_->enc, data); }

struct AesEcb::Ctx : CtxPair {};
AesEcb::AesEcb(std::unique_ptr<Ctx> c) : ctx_(std::move(c)) {}
AesEcb::AesEcb(AesEcb&&) noexcept = default;
AesEcb& AesEcb::operator=(AesEcb&&) noexcept = default;
AesEcb::~AesEcb() = default;

Result<AesEcb> AesEcb::New(std::span<const uint8_t> key) {
  const EVP_CIPHER* c = aes("ecb", key.size());
  if (!c) return Error::New(kPkg, "bad AES key size " + std::to_string(key.size()));
  auto ctx = std::make_unique<Ctx>();
  ctx->dec = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex2(ctx->enc, c, key.data(), nullptr, 1, nullptr) != 1 ||
      EVP_CipherInit_ex2(ctx->dec, c, key.data(), nullptr, 0, nullptr) != 1)
    return Error::New(kPkg, "failed to set AES key");
  // With padding off, every update emits exactly the whole blocks it was given and holds nothing
  // back for a final block.
  EVP_CIPHER_CTX_set_padding(ctx->enc, 0);
  EVP_CIPHER_CTX_set_padding(ctx->dec, 0);
  return AesEcb(std::move(ctx));
}

// The length is rounded down to whole blocks. For example, 40 bytes become the first 32, and the
// last 8 are left untouched.
void AesEcb::Encrypt(std::span<uint8_t> blocks) { run(ctx_->enc, blocks.first(blocks.size() / 16 * 16)); }
void AesEcb::Decrypt(std::span<uint8_t> blocks) { run(ctx_->dec, blocks.first(blocks.size() / 16 * 16)); }

}  // namespace vexlo::common::crypto
