/*
 * Implements HPKE base mode (RFC 9180) with an X25519 DH KEM and HKDF-SHA256. SetupBaseS makes an
 * ephemeral key pair and does DH with the recipient's public key, then derives the KEM shared
 * secret. SetupBaseR gets the same secret from `enc` and the recipient's private key. Both then
 * run Setup::KeySchedule, which yields a Context holding the AEAD, the base nonce and the exporter
 * secret. Each Seal or Open uses the base nonce XOR a sequence number that advances only on
 * success, so the two sides must process messages in the same order. Every HKDF input is prefixed
 * with the version string and a suite id.
 */
#include "common/crypto/hpke.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace vexlo::common::crypto::hpke {

namespace {

constexpr std::string_view kPkg = "common/crypto";
constexpr std::string_view kVersion = "HPKE-v1";

Error err(std::string msg) { return Error::New(kPkg, "hpke: " + std::move(msg)); }

// The suite id of the KEM ("KEM" + kem id) or of the whole suite ("HPKE" + kem, kdf, aead).
struct SuiteId {
  std::array<uint8_t, 10> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};

// Builds the five bytes "KEM" plus the big-endian KEM id, the suite used for KEM-level
// derivations.
SuiteId KemSuite() { return {{'K', 'E', 'M', 0x00, 0x20}, 5}; }

SuiteId FullSuite(uint16_t kdf_id, uint16_t aead_id) {
  // Builds "HPKE" plus the KEM, KDF and AEAD ids, each two bytes big-endian. For example, an id of
  // 0x1234 is written as 0x12 0x34.
  return {{'H', 'P', 'K', 'E', 0x00, 0x20, static_cast<uint8_t>(kdf_id >> 8), static_cast<uint8_t>(kdf_id),
           static_cast<uint8_t>(aead_id >> 8), static_cast<uint8_t>(aead_id)},
          10};
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

Digest LabeledExtract(const SuiteId& suite, std::span<const uint8_t> salt, std::string_view label, std::span<const uint8_t> ikm) {
  std::vector<uint8_t> labeled;
  labeled.reserve(kVersion.size() + suite.size + label.size() + ikm.size());
  Append(labeled, kVersion);
  Append(labeled, suite.span());
  Append(labeled, label);
  Append(labeled, ikm);
  // Always SHA-256, because Supported admits only the HKDF-SHA256 KDF.
  return HkdfExtract(HashKind::Sha256, salt, labeled);
}

Status LabeledExpand(const SuiteId& suite, std::span<const uint8_t> prk, std::string_view label, std::span<const uint8_t> info,
                     std::span<uint8_t> out) {
  // The output length must fit the two-byte prefix below.
  if (out.size() > 0xffff) return err("exported length too large");
  std::vector<uint8_t> labeled;
  labeled.reserve(2 + kVersion.size() + suite.size + label.size() + info.size());
  // Builds labeled_info = two-byte big-endian length || version || suite || label || info. For
  // example, a 32-byte output starts with 0x00 0x20.
  labeled.push_back(static_cast<uint8_t>(out.size() >> 8));
  labeled.push_back(static_cast<uint8_t>(out.size()));
  Append(labeled, kVersion);
  Append(labeled, suite.span());
  Append(labeled, label);
  Append(labeled, info);
  return HkdfExpand(HashKind::Sha256, prk, labeled, out);
}

Result<AeadKind> AeadOf(uint16_t aead_id) {
  switch (aead_id) {
    case kAeadAes128Gcm: return AeadKind::Aes128Gcm;
    case kAeadAes256Gcm: return AeadKind::Aes256Gcm;
    case kAeadChaCha20Poly1305: return AeadKind::ChaCha20Poly1305;
    default: return err("unsupported AEAD " + std::to_string(aead_id));
  }
}

// ExtractAndExpand of DHKEM: the shared secret from the DH result and enc || pkR.
Result<Bytes32> KemSharedSecret(std::span<const uint8_t> dh, std::span<const uint8_t> enc, std::span<const uint8_t> pk_r) {
  // The KEM context is enc || pkR, 64 bytes in all. Both callers check or produce 32-byte keys
  // before calling.
  std::array<uint8_t, 64> kem_context;
  std::memcpy(kem_context.data(), enc.data(), 32);
  std::memcpy(kem_context.data() + 32, pk_r.data(), 32);
  // An empty salt makes HkdfExtract use 32 zero bytes.
  Digest prk = LabeledExtract(KemSuite(), {}, "eae_prk", dh);
  Bytes32 shared;
  if (auto e = LabeledExpand(KemSuite(), prk.span(), "shared_secret", kem_context, shared)) return e;
  return shared;
}

}  // namespace

// The key schedule of base mode (no PSK).
struct Setup {
  static Result<Context> KeySchedule(std::span<const uint8_t> shared, std::span<const uint8_t> info, uint16_t kdf_id,
                                     uint16_t aead_id) {
    if (!Supported(kdf_id, aead_id)) return err("unsupported cipher suite");
    auto kind = AeadOf(aead_id);
    if (!kind) return kind.error();
    SuiteId suite = FullSuite(kdf_id, aead_id);
    // Byte 0 holds mode 0 (base) and is already zero from value-initialisation. Bytes 1–32 take
    // psk_id_hash and bytes 33–64 take info_hash.
    std::array<uint8_t, 65> ks_context{};  // mode 0, psk_id_hash, info_hash
    // Base mode has no PSK, so the PSK id hashed here is empty.
    Digest psk_id_hash = LabeledExtract(suite, {}, "psk_id_hash", {});
    Digest info_hash = LabeledExtract(suite, {}, "info_hash", info);
    std::memcpy(ks_context.data() + 1, psk_id_hash.bytes.data(), 32);
    std::memcpy(ks_context.data() + 33, info_hash.bytes.data(), 32);
    // The KEM shared secret is the salt, and the input is empty because base mode has no PSK.
    Digest secret = LabeledExtract(suite, shared, "secret", {});
    std::array<uint8_t, 32> key{};
    // Only the AEAD's key length of the 32-byte array is derived. For example, AES-128-GCM uses 16
    // bytes.
    std::span<uint8_t> key_span(key.data(), AeadKeySize(*kind));
    std::array<uint8_t, 12> base_nonce{};
    Digest exporter;
    // The exporter secret is always 32 bytes, the SHA-256 length.
    exporter.size = 32;
    if (auto e = LabeledExpand(suite, secret.span(), "key", ks_context, key_span)) return e;
    if (auto e = LabeledExpand(suite, secret.span(), "base_nonce", ks_context, base_nonce)) return e;
    if (auto e = LabeledExpand(suite, secret.span(), "exp", ks_context, {exporter.bytes.data(), 32})) return e;
    auto aead = Aead::New(*kind, key_span);
    if (!aead) return aead.error();
    return Context(std::move(*aead), base_nonce, exporter, aead_id);
  }
};

bool Supported(uint16_t kdf_id, uint16_t aead_id) {
  return kdf_id == kKdfHkdfSha256 && (aead_id == kAeadAes128Gcm || aead_id == kAeadAes256Gcm || aead_id == kAeadChaCha20Poly1305);
}

X25519KeyPair DeriveKeyPair(std::span<const uint8_t> ikm) {
  Digest prk = LabeledExtract(KemSuite(), {}, "dkp_prk", ikm);
  Bytes32 sk;
  (void)LabeledExpand(KemSuite(), prk.span(), "sk", {}, sk);
  return X25519KeyPair::FromPrivate(sk);
}

std::array<uint8_t, 12> Context::Nonce() const {
  auto n = base_nonce_;
  // XORs seq_ big-endian into the last 8 bytes, so the first 4 bytes of the base nonce are never
  // changed. For example, seq 1 flips the low bit of byte 11.
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Status Context::Seal(std::span<const uint8_t> aad, std::span<uint8_t> buf, size_t plain_len) {
  // The counter stops at UINT64_MAX, and further messages are refused instead of repeating a
  // nonce.
  if (seq_ == UINT64_MAX) return err("message limit reached");
  if (auto e = aead_.Seal(Nonce(), aad, buf, plain_len)) return e;
  // The sequence advances only after success, so a failed call leaves the next nonce unchanged.
  ++seq_;
  return {};
}

Result<size_t> Context::Open(std::span<const uint8_t> aad, std::span<uint8_t> buf) {
  if (seq_ == UINT64_MAX) return err("message limit reached");
  auto n = aead_.Open(Nonce(), aad, buf);
  if (!n) return n.error();
  ++seq_;
  return *n;
}

Status Context::Export(std::span<const uint8_t> exporter_context, std::span<uint8_t> out) const {
  // 255 * 32 = 8160 bytes is the HKDF-SHA256 expand limit.
  if (out.size() > 255 * 32) return err("exported length too large");
  return LabeledExpand(FullSuite(kKdfHkdfSha256, aead_id_), exporter_.span(), "sec", exporter_context, out);
}

Result<SenderContext> SetupBaseS(std::span<const uint8_t> recipient_public, std::span<const uint8_t> info, uint16_t kdf_id,
                                 uint16_t aead_id, std::optional<Bytes32> ephemeral_private) {
  if (recipient_public.size() != 32) return err("invalid recipient public key");
  if (!Supported(kdf_id, aead_id)) return err("unsupported cipher suite");
  // A supplied ephemeral private key fixes the ephemeral pair, and so `enc`. Without one, a fresh
  // pair is generated.
  X25519KeyPair e = ephemeral_private ? X25519KeyPair::FromPrivate(*ephemeral_private) : X25519KeyPair::Generate();
  auto dh = X25519(e.private_key, recipient_public);
  if (!dh) return err("encapsulation failed").Base(dh.error());
  auto shared = KemSharedSecret(*dh, e.public_key, recipient_public);
  if (!shared) return shared.error();
  auto ctx = Setup::KeySchedule(*shared, info, kdf_id, aead_id);
  if (!ctx) return ctx.error();
  // `enc` is the ephemeral public key, which the recipient needs for SetupBaseR.
  return SenderContext{e.public_key, std::move(*ctx)};
}

Result<Context> SetupBaseR(std::span<const uint8_t> enc, std::span<const uint8_t> recipient_private, std::span<const uint8_t> info,
                           uint16_t kdf_id, uint16_t aead_id) {
  if (enc.size() != kEncSize) return err("invalid encapsulated key");
  if (recipient_private.size() != 32) return err("invalid recipient private key");
  auto dh = X25519(recipient_private, enc);
  if (!dh) return err("decapsulation failed").Base(dh.error());
  Bytes32 sk;
  // The recipient's public key is derived again from the private key, because the KEM context
  // needs pkR.
  std::memcpy(sk.data(), recipient_private.data(), 32);
  X25519KeyPair r = X25519KeyPair::FromPrivate(sk);
  auto shared = KemSharedSecret(*dh, enc, r.public_key);
  if (!shared) return shared.error();
  return Setup::KeySchedule(*shared, info, kdf_id, aead_id);
}

}  // namespace vexlo::common::crypto::hpke
