#pragma once
// Key agreement (X25519, P-256/P-384 ECDH) and signatures (Ed25519; RSA-PSS, RSA PKCS#1 v1.5
// and ECDSA verification from a certificate's public key; signing with a PEM private key).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexlo::common::crypto {

using Bytes32 = std::array<uint8_t, 32>;

struct X25519KeyPair {
  Bytes32 private_key{};
  Bytes32 public_key{};
  static X25519KeyPair Generate();
  static X25519KeyPair FromPrivate(const Bytes32& private_key);
};
// The shared secret; fails on a peer key of the wrong size or an all-zero result.
Result<Bytes32> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> peer_public);

// Ed25519 with a 32-byte seed as private key.
Bytes32 Ed25519PublicKey(std::span<const uint8_t, 32> seed);
std::array<uint8_t, 64> Ed25519Sign(std::span<const uint8_t, 32> seed, std::span<const uint8_t> msg);
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

enum class Curve { P256, P384 };

// An ephemeral NIST-curve ECDH key; the public key in uncompressed form.
class EcdhKey {
 public:
  static Result<EcdhKey> Generate(Curve c);
  EcdhKey(EcdhKey&&) noexcept;
  EcdhKey& operator=(EcdhKey&&) noexcept;
  ~EcdhKey();
  const std::vector<uint8_t>& public_key() const { return public_key_; }
  // The x coordinate of the shared point; fails on a point not on the curve.
  Result<std::vector<uint8_t>> Derive(std::span<const uint8_t> peer_public) const;

 private:
  struct Key;
  EcdhKey(Curve c, std::unique_ptr<Key> k, std::vector<uint8_t> pub);
  Curve curve_;
  std::unique_ptr<Key> key_;
  std::vector<uint8_t> public_key_;
};

// Signature algorithms by their TLS code points.
enum class SignatureScheme : uint16_t {
  RsaPkcs1Sha256 = 0x0401,
  RsaPkcs1Sha384 = 0x0501,
  RsaPkcs1Sha512 = 0x0601,
  EcdsaSecp256r1Sha256 = 0x0403,
  EcdsaSecp384r1Sha384 = 0x0503,
  EcdsaSecp521r1Sha512 = 0x0603,
  RsaPssRsaeSha256 = 0x0804,
  RsaPssRsaeSha384 = 0x0805,
  RsaPssRsaeSha512 = 0x0806,
  Ed25519 = 0x0807,
  RsaPssPssSha256 = 0x0809,
  RsaPssPssSha384 = 0x080a,
  RsaPssPssSha512 = 0x080b,
  RsaPkcs1Sha1 = 0x0201,
  EcdsaSha1 = 0x0203,
};

// A public key (from a certificate or SubjectPublicKeyInfo).
class PublicKey {
 public:
  static Result<PublicKey> FromCertificateDer(std::span<const uint8_t> der);
  static Result<PublicKey> FromSpkiDer(std::span<const uint8_t> der);
  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;
  ~PublicKey();
  // Checks `sig` over `msg` with `scheme`; a scheme that does not fit the key type fails.
  Status Verify(SignatureScheme scheme, std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;
  void* native() const;  // EVP_PKEY*

 private:
  struct Key;
  explicit PublicKey(std::unique_ptr<Key> k);
  std::unique_ptr<Key> key_;
};

// A private key read from PEM, for signing (test servers and the server role).
class PrivateKey {
 public:
  static Result<PrivateKey> FromPem(std::string_view pem);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();
  // The schemes this key can sign with, most preferred first.
  std::vector<SignatureScheme> Schemes() const;
  Result<std::vector<uint8_t>> Sign(SignatureScheme scheme, std::span<const uint8_t> msg) const;

 private:
  struct Key;
  explicit PrivateKey(std::unique_ptr<Key> k);
  std::unique_ptr<Key> key_;
};

}  // namespace vexlo::common::crypto
