/*
 * Implements the TLS 1.3 key schedule over the crypto library's HKDF. ExpandLabel builds the
 * labelled HKDF input, DeriveSecret applies it to a transcript hash, and KeySchedule chains
 * extract steps from the early secret through the handshake secret to the master secret. SetShared
 * must run before any traffic-secret getter, since those read handshake_ and master_.
 * TrafficKeys::From turns one traffic secret into an AEAD key and a 12-byte static IV, and Nonce
 * mixes the record sequence number into that IV.
 */
#include "transport/internet/tls/key_schedule.h"

#include <cstring>

namespace vexlo::transport::internet::tls {

using common::crypto::Digest;
using common::crypto::HashKind;

namespace {

// FindTls13Suite returns pointers into this static table, so the pointers stay valid for the whole
// program and TrafficKeys and KeySchedule can keep them.
constexpr CipherSuite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", common::crypto::AeadKind::Aes128Gcm, HashKind::Sha256},
    {0x1302, "TLS_AES_256_GCM_SHA384", common::crypto::AeadKind::Aes256Gcm, HashKind::Sha384},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", common::crypto::AeadKind::ChaCha20Poly1305, HashKind::Sha256},
};

}  // namespace

const CipherSuite* FindTls13Suite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Secret ExpandLabel(HashKind h, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> context,
                   size_t length) {
  // The HKDF info is a 2-byte output length, then "tls13 " plus the label under a 1-byte length,
  // then the context under a 1-byte length. For "key", no context and 16 bytes that is 00 10, 09
  // "tls13 key", 00.
  Bytes info;
  WireWriter w(info);
  w.u16(static_cast<uint16_t>(length));
  auto l = w.Open(1);
  w.text("tls13 ");
  w.text(label);
  w.Close(l);
  auto c = w.Open(1);
  w.bytes(context);
  w.Close(c);
  // HKDF writes `length` bytes straight into out.bytes, so `length` must fit that array.
  Secret out;
  out.size = length;
  (void)common::crypto::HkdfExpand(h, secret, info, {out.bytes.data(), length});
  return out;
}

Secret DeriveSecret(HashKind h, std::span<const uint8_t> secret, std::string_view label, const Digest& transcript) {
  // The output is one hash length: 32 bytes for SHA-256, 48 for SHA-384.
  return ExpandLabel(h, secret, label, transcript.span(), common::crypto::HashSize(h));
}

Result<TrafficKeys> TrafficKeys::From(const CipherSuite& suite, const Secret& secret) {
  size_t klen = common::crypto::AeadKeySize(suite.aead);
  Secret key = ExpandLabel(suite.hash, secret.span(), "key", {}, klen);
  // The IV is 12 bytes whatever the key length, because that is the nonce size of all three AEADs
  // in the table.
  Secret iv = ExpandLabel(suite.hash, secret.span(), "iv", {}, 12);
  auto aead = common::crypto::Aead::New(suite.aead, key.span());
  if (!aead) return aead.error();
  // Fields in order: aead, iv, seq 0, secret, suite. The iv, secret and suite are filled in below.
  TrafficKeys k{std::move(*aead), {}, 0, {}, nullptr};
  std::memcpy(k.iv.data(), iv.bytes.data(), 12);
  k.secret = secret;
  k.suite = &suite;
  return k;
}

std::array<uint8_t, 12> TrafficKeys::Nonce() const {
  auto n = iv;
  // XORs the 64-bit sequence number, big-endian, into the last 8 IV bytes. For seq 0x0102, n[11]
  // is XORed with 0x02 and n[10] with 0x01. Nonce does not advance seq; the caller must.
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
  return n;
}

KeySchedule::KeySchedule(const CipherSuite& suite) : suite_(&suite) {}

void KeySchedule::SetShared(std::span<const uint8_t> shared, std::span<const uint8_t> psk) {
  HashKind h = suite_->hash;
  size_t hl = common::crypto::HashSize(h);
  std::array<uint8_t, common::crypto::kMaxHashSize> zeros{};
  // Without a PSK, the early secret is extracted from hash-length zeros with an empty salt.
  Digest early = common::crypto::HkdfExtract(h, {}, psk.empty() ? std::span<const uint8_t>(zeros.data(), hl) : psk);
  Digest empty = common::crypto::HashOf(h, {});
  // Each stage is salted with a "derived" secret over the hash of the empty string.
  Secret derived = DeriveSecret(h, early.span(), "derived", empty);
  handshake_ = common::crypto::HkdfExtract(h, derived.span(), shared);
  Secret derived2 = DeriveSecret(h, handshake_.span(), "derived", empty);
  // The master secret is extracted from hash-length zeros as input.
  master_ = common::crypto::HkdfExtract(h, derived2.span(), {zeros.data(), hl});
}

// `th` must be the transcript hash through ServerHello.
Secret KeySchedule::ClientHandshake(const Digest& th) const { return DeriveSecret(suite_->hash, handshake_.span(), "c hs traffic", th); }
Secret KeySchedule::ServerHandshake(const Digest& th) const { return DeriveSecret(suite_->hash, handshake_.span(), "s hs traffic", th); }
Secret KeySchedule::ClientApplication(const Digest& th) const { return DeriveSecret(suite_->hash, master_.span(), "c ap traffic", th); }
Secret KeySchedule::ServerApplication(const Digest& th) const { return DeriveSecret(suite_->hash, master_.span(), "s ap traffic", th); }
Secret KeySchedule::ResumptionMaster(const Digest& th) const { return DeriveSecret(suite_->hash, master_.span(), "res master", th); }

// Expands a finished key from the base secret, then takes an HMAC over the transcript hash.
Digest KeySchedule::FinishedMac(const Secret& base, const Digest& th) const {
  Secret key = ExpandLabel(suite_->hash, base.span(), "finished", {}, common::crypto::HashSize(suite_->hash));
  return common::crypto::HmacOf(suite_->hash, key.span(), th.span());
}

}  // namespace vexlo::transport::internet::tls
