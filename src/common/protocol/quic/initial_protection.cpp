/*
 * Derives a client's QUIC Initial keys from the destination connection ID and removes Initial
 * packet protection. ClientInitialKeys runs one HKDF extract with the version's salt, then four
 * expands. HeaderProtectionMask encrypts a 16-byte sample with AES-128-ECB under the hp key.
 * OpenPayload decrypts and authenticates the payload with AES-128-GCM. Algorithms are fetched once
 * per process, and the cipher context is kept one per thread.
 */
#include "common/protocol/quic/initial_protection.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <climits>
#include <memory>
#include <string_view>

namespace vexlo::common::protocol::quic {

namespace {

constexpr std::string_view kPackage = "common/protocol/quic";

// Extract salt used when version is kVersion1; kSaltDraft29 serves kVersionDraft29.
constexpr uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltDraft29[20] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// Algorithms are fetched once; fetched objects are immutable and shared by all threads.
EVP_KDF* hkdf() {
  // A failed fetch stays null, and each caller checks it, so every call using it then fails.
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}
const EVP_CIPHER* AesEcb() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return c;
}
const EVP_CIPHER* AesGcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// One cipher context per thread, re-initialised for every use.
EVP_CIPHER_CTX* CipherCtx() {
  // Created on a thread's first use and freed when that thread ends; each user starts with an Init
  // call on it.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

const Error& HkdfFailed() {
  static const Error& e =
      *new Error(Error::New(kPackage, "quic: HKDF-Expand-Label invocation failed unexpectedly").AtError());
  return e;
}

bool HkdfRun(int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt,
              std::span<const uint8_t> info, std::span<uint8_t> out) {
  if (!hkdf()) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return false;
  // HKDF wants a key buffer even when it is empty.
  static const uint8_t kNone = 0;
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.empty() ? &kNone : key.data()), key.size());
  // Salt and info are added only when given, so an expand-only run carries no salt and an
  // extract-only run no info.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                    salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                                    info.size());
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool ExpandLabel(std::span<const uint8_t, 32> secret, std::string_view label, std::span<uint8_t> out) {
  constexpr std::string_view kPrefix = "tls13 ";
  // Example for "client in" with a 32-byte output: 00 20, then 15, then "tls13 client in", then 0,
  // which is 19 bytes. The 36-byte buffer fits labels of up to 26 characters.
  uint8_t info[2 + 1 + 32 + 1];
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(out.size() >> 8);
  info[n++] = static_cast<uint8_t>(out.size());
  info[n++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  for (char c : kPrefix) info[n++] = static_cast<uint8_t>(c);
  for (char c : label) info[n++] = static_cast<uint8_t>(c);
  info[n++] = 0;
  return HkdfRun(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, std::span<const uint8_t>(info, n), out);
}

}  // namespace

Result<InitialKeys> ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
  std::span<const uint8_t> salt;
  if (version == kVersion1)
    salt = kSaltV1;
  else if (version == kVersionDraft29)
    salt = kSaltDraft29;
  else
    return Error::New(kPackage, "unsupported version");

  std::array<uint8_t, 32> initial_secret, client_secret;
  InitialKeys k;
  // The connection ID is the input keying material. "client in" gives the client secret, from
  // which the key, IV and hp key are expanded at the sizes of InitialKeys' fields.
  if (!HkdfRun(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, salt, {}, initial_secret) ||
      !ExpandLabel(initial_secret, "client in", client_secret) ||
      !ExpandLabel(client_secret, "quic key", k.key) || !ExpandLabel(client_secret, "quic iv", k.iv) ||
      !ExpandLabel(client_secret, "quic hp", k.hp)) {
    return HkdfFailed();
  }
  return k;
}

Status HeaderProtectionMask(const InitialKeys& keys, std::span<const uint8_t, 16> sample,
                            std::array<uint8_t, 16>& mask) {
  EVP_CIPHER_CTX* ctx = CipherCtx();
  int len = 0;
  // Padding is off and there is a single update: encrypting exactly one block must give exactly 16
  // bytes, which len confirms.
  if (!ctx || !AesEcb() || EVP_EncryptInit_ex2(ctx, AesEcb(), keys.hp.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, mask.data(), &len, sample.data(), static_cast<int>(sample.size())) != 1 ||
      len != 16) {
    return Error::New(kPackage, "header protection failed").AtError();
  }
  return {};
}

Status OpenPayload(const InitialKeys& keys, uint64_t packet_number, std::span<const uint8_t> header,
                   std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  constexpr size_t kTag = 16;
  // OpenSSL takes lengths as int, hence the INT_MAX limits. The last 16 bytes are the tag, and
  // `out` must hold everything before them.
  if (ciphertext.size() < kTag || out.size() < ciphertext.size() - kTag || header.size() > INT_MAX ||
      ciphertext.size() > INT_MAX) {
    return Error::New(kPackage, "invalid packet length");
  }
  std::array<uint8_t, 12> nonce = keys.iv;
  // The packet number is XORed big-endian into the IV's last 8 bytes; packet number 1 flips only
  // the lowest bit of byte 11.
  for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(packet_number >> (8 * i));

  size_t body = ciphertext.size() - kTag;
  EVP_CIPHER_CTX* ctx = CipherCtx();
  int len = 0;
  if (!ctx || !AesGcm() || EVP_DecryptInit_ex2(ctx, AesGcm(), keys.key.data(), nonce.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<uint8_t*>(ciphertext.data() + body)) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) {
    return Error::New(kPackage, "message authentication failed");
  }
  return {};
}

}  // namespace vexlo::common::protocol::quic
