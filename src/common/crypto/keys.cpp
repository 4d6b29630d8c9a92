/*
 * Wraps OpenSSL's EVP interface for X25519, Ed25519, NIST-curve ECDH and TLS signature schemes.
 * Every EVP object is held by a unique_ptr with a matching free functor, so each early error
 * return releases what was allocated. X25519 and EcdhKey::Derive share one key-agreement helper.
 * PublicKey::Verify and PrivateKey::Sign take the same path: FindScheme maps the TLS code point to
 * a digest, padding and key type, KeyFits rejects a key of the wrong kind, and SignCtx builds the
 * digest-sign or verify context. EcdhKey, PublicKey and PrivateKey keep their EVP_PKEY behind a
 * private `Key` struct defined only in this file.
 */
#include "common/crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "common/crypto/rand.h"

namespace vexlo::common::crypto {

namespace {

constexpr std::string_view kPkg = "common/crypto";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
struct MdctxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Mdctx = std::unique_ptr<EVP_MD_CTX, MdctxFree>;

// OpenSSL's two-call pattern is used here: the first EVP_PKEY_derive with a null buffer reports
// the size, and the second fills the buffer. The final resize keeps only the bytes actually
// written.
Result<std::vector<uint8_t>> derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return Error::New(kPkg, "key agreement failed");
  std::vector<uint8_t> out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return Error::New(kPkg, "key agreement failed");
  out.resize(n);
  return out;
}

const char* CurveName(Curve c) { return c == Curve::P256 ? "P-256" : "P-384"; }

struct SchemeInfo {
  const char* md;  // null: the algorithm hashes itself (Ed25519)
  int pad;         // RSA padding, 0 for non-RSA
  int key_type;    // EVP_PKEY_*
  const char* ec_group;
};

// Every enumerator is handled in the switch. The trailing error is reached only by a value cast
// into the enum from outside its list, for example a code point read off the wire.
Result<SchemeInfo> FindScheme(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::RsaPkcs1Sha1: return SchemeInfo{"SHA1", RSA_PKCS1_PADDING, EVP_PKEY_RSA, nullptr};
    case SignatureScheme::RsaPkcs1Sha256: return SchemeInfo{"SHA256", RSA_PKCS1_PADDING, EVP_PKEY_RSA, nullptr};
    case SignatureScheme::RsaPkcs1Sha384: return SchemeInfo{"SHA384", RSA_PKCS1_PADDING, EVP_PKEY_RSA, nullptr};
    case SignatureScheme::RsaPkcs1Sha512: return SchemeInfo{"SHA512", RSA_PKCS1_PADDING, EVP_PKEY_RSA, nullptr};
    case SignatureScheme::RsaPssRsaeSha256: return SchemeInfo{"SHA256", RSA_PKCS1_PSS_PADDING, EVP_PKEY_RSA, nullptr};
    case SignatureScheme::RsaPssRsaeSha384: return SchemeInfo{"SHA384", RSA_PKCS1_PSS_PADDING, EVP_PKEY_RSA, nullptr};
    case SignatureScheme::RsaPssRsaeSha512: return SchemeInfo{"SHA512", RSA_PKCS1_PSS_PADDING, EVP_PKEY_RSA, nullptr};
    case SignatureScheme::RsaPssPssSha256: return SchemeInfo{"SHA256", RSA_PKCS1_PSS_PADDING, EVP_PKEY_RSA_PSS, nullptr};
    case SignatureScheme::RsaPssPssSha384: return SchemeInfo{"SHA384", RSA_PKCS1_PSS_PADDING, EVP_PKEY_RSA_PSS, nullptr};
    case SignatureScheme::RsaPssPssSha512: return SchemeInfo{"SHA512", RSA_PKCS1_PSS_PADDING, EVP_PKEY_RSA_PSS, nullptr};
    // The SHA-1 ECDSA scheme names no curve, so KeyFits accepts an EC key on any group for it.
    case SignatureScheme::EcdsaSha1: return SchemeInfo{"SHA1", 0, EVP_PKEY_EC, nullptr};
    case SignatureScheme::EcdsaSecp256r1Sha256: return SchemeInfo{"SHA256", 0, EVP_PKEY_EC, "prime256v1"};
    case SignatureScheme::EcdsaSecp384r1Sha384: return SchemeInfo{"SHA384", 0, EVP_PKEY_EC, "secp384r1"};
    case SignatureScheme::EcdsaSecp521r1Sha512: return SchemeInfo{"SHA512", 0, EVP_PKEY_EC, "secp521r1"};
    case SignatureScheme::Ed25519: return SchemeInfo{nullptr, 0, EVP_PKEY_ED25519, nullptr};
  }
  return Error::New(kPkg, "unsupported signature scheme " + std::to_string(static_cast<unsigned>(s)));
}

// Whether `key` may be used with `info` (RSA-PSS "rsae" schemes take plain RSA keys; "pss"
// schemes only RSA-PSS keys; ECDSA schemes name their curve in TLS 1.3).
bool KeyFits(EVP_PKEY* key, const SchemeInfo& info) {
  // The base id tells plain RSA keys apart from RSA-PSS keys, since RSA-PSS keys have their own
  // id. This is how "rsae" schemes turn down PSS-only keys and "pss" schemes turn down plain RSA
  // keys.
  int id = EVP_PKEY_get_base_id(key);
  if (id != info.key_type) return false;
  if (info.ec_group) {
    char group[64] = {};
    size_t len = 0;
    // A group name that fails to fit the 64-byte buffer makes the call fail, so the key is
    // rejected.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
    return std::string_view(group) == info.ec_group;
  }
  return true;
}

// Returns null on any failure, and callers treat that as a failed sign or verify. `pctx` is owned
// by the digest context and must not be freed separately. A null `info.md` starts Ed25519 with no
// digest.
Mdctx SignCtx(EVP_PKEY* key, const SchemeInfo& info, bool sign) {
  Mdctx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = sign ? EVP_DigestSignInit_ex(md.get(), &pctx, info.md, nullptr, nullptr, key, nullptr)
                : EVP_DigestVerifyInit_ex(md.get(), &pctx, info.md, nullptr, nullptr, key, nullptr);
  if (ok != 1) return nullptr;
  if (info.pad) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, info.pad) != 1) return nullptr;
    // PSS uses a salt as long as the digest, for example 32 bytes with SHA-256.
    if (info.pad == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) return nullptr;
  }
  return md;
}

}  // namespace

X25519KeyPair X25519KeyPair::Generate() {
  Bytes32 priv;
  RandBytes(priv);
  return FromPrivate(priv);
}

X25519KeyPair X25519KeyPair::FromPrivate(const Bytes32& private_key) {
  X25519KeyPair kp;
  kp.private_key = private_key;
  // OpenSSL derives the public key from the raw private key. `n` gives the output buffer's
  // capacity of 32 bytes.
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k.get(), kp.public_key.data(), &n);
  return kp;
}

Result<Bytes32> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> peer_public) {
  // Sizes are checked before OpenSSL reads exactly 32 bytes from each span.
  if (private_key.size() != 32 || peer_public.size() != 32) return Error::New(kPkg, "bad X25519 key size");
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!mine || !peer) return Error::New(kPkg, "bad X25519 key");
  auto s = derive(mine.get(), peer.get());  // OpenSSL refuses an all-zero result
  // The size check also covers a derive that returns something other than a 32-byte secret.
  if (!s || s->size() != 32) return Error::New(kPkg, "X25519 agreement failed");
  Bytes32 out;
  std::memcpy(out.data(), s->data(), 32);
  return out;
}

Bytes32 Ed25519PublicKey(std::span<const uint8_t, 32> seed) {
  Bytes32 pub{};
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n);
  return pub;
}

std::array<uint8_t, 64> Ed25519Sign(std::span<const uint8_t, 32> seed, std::span<const uint8_t> msg) {
  std::array<uint8_t, 64> sig{};
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  Mdctx md(EVP_MD_CTX_new());
  size_t n = 64;
  // Ed25519 is signed one-shot with EVP_DigestSign and no digest name, because OpenSSL does not
  // stream this algorithm.
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get());
  EVP_DigestSign(md.get(), sig.data(), &n, msg.data(), msg.size());
  return sig;
}

bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  // Wrong sizes and malformed keys report plain false, like a bad signature, rather than an error.
  if (public_key.size() != 32 || sig.size() != 64) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  if (!k) return false;
  Mdctx md(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

struct EcdhKey::Key {
  Pkey k;
};
// The moves and the destructor are defined here, where `Key` is a complete type, so that the
// unique_ptr can destroy it.
EcdhKey::EcdhKey(Curve c, std::unique_ptr<Key> k, std::vector<uint8_t> pub) : curve_(c), key_(std::move(k)), public_key_(std::move(pub)) {}
EcdhKey::EcdhKey(EcdhKey&&) noexcept = default;
EcdhKey& EcdhKey::operator=(EcdhKey&&) noexcept = default;
EcdhKey::~EcdhKey() = default;

Result<EcdhKey> EcdhKey::Generate(Curve c) {
  auto k = std::make_unique<Key>();
  k->k.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveName(c)));
  if (!k->k) return Error::New(kPkg, "EC key generation failed");
  // This forces the uncompressed encoding, so PUB_KEY reads back as 0x04 followed by X and Y. That
  // is 1 + 2·32 = 65 bytes for P-256 and 1 + 2·48 = 97 bytes for P-384. Any other length read back
  // counts as a failure.
  EVP_PKEY_set_utf8_string_param(k->k.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  std::vector<uint8_t> pub(c == Curve::P256 ? 65 : 97);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k->k.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n) != 1 || n != pub.size())
    return Error::New(kPkg, "EC key generation failed");
  return EcdhKey(c, std::move(k), std::move(pub));
}

Result<std::vector<uint8_t>> EcdhKey::Derive(std::span<const uint8_t> peer_public) const {
  // The peer must use the same curve and encoding as this key. Its length must equal the local
  // key's 65 or 97 bytes, and it must start with the uncompressed marker 4.
  if (peer_public.size() != public_key_.size() || peer_public[0] != 4) return Error::New(kPkg, "bad EC public key");
  Pctx pc(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(CurveName(curve_)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peer_public.data()), peer_public.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!pc || EVP_PKEY_fromdata_init(pc.get()) != 1 || EVP_PKEY_fromdata(pc.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return Error::New(kPkg, "bad EC public key");
  Pkey peer(raw);
  // EVP_PKEY_public_check confirms that the imported point lies on the curve before any agreement
  // uses it.
  Pctx check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Error::New(kPkg, "bad EC public key");
  return derive(key_->k.get(), peer.get());
}

struct PublicKey::Key {
  Pkey k;
};
PublicKey::PublicKey(std::unique_ptr<Key> k) : key_(std::move(k)) {}
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;
PublicKey::~PublicKey() = default;
// The pointer stays owned by this PublicKey and is valid only while the object lives.
void* PublicKey::native() const { return key_->k.get(); }

Result<PublicKey> PublicKey::FromCertificateDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return Error::New(kPkg, "failed to parse certificate");
  auto k = std::make_unique<Key>();
  // X509_get_pubkey returns its own reference to the key, so the key stays valid after the
  // certificate is freed just below.
  k->k.reset(X509_get_pubkey(cert));
  X509_free(cert);
  if (!k->k) return Error::New(kPkg, "failed to read certificate public key");
  return PublicKey(std::move(k));
}

Result<PublicKey> PublicKey::FromSpkiDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  auto k = std::make_unique<Key>();
  // `p` is advanced by d2i_PUBKEY; only the parse result is used.
  k->k.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!k->k) return Error::New(kPkg, "failed to parse public key");
  return PublicKey(std::move(k));
}

Status PublicKey::Verify(SignatureScheme scheme, std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  auto info = FindScheme(scheme);
  if (!info) return info.error();
  if (!KeyFits(key_->k.get(), *info)) return Error::New(kPkg, "signature scheme does not match the key");
  Mdctx md = SignCtx(key_->k.get(), *info, false);
  if (!md || EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) != 1)
    return Error::New(kPkg, "bad signature");
  return {};
}

struct PrivateKey::Key {
  Pkey k;
};
PrivateKey::PrivateKey(std::unique_ptr<Key> k) : key_(std::move(k)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  auto k = std::make_unique<Key>();
  // No password callback or passphrase is passed.
  k->k.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!k->k) return Error::New(kPkg, "failed to parse private key");
  return PrivateKey(std::move(k));
}

std::vector<SignatureScheme> PrivateKey::Schemes() const {
  std::vector<SignatureScheme> out;
  // The list sets the preference order: Ed25519, then the ECDSA curves, then RSA-PSS. PKCS#1 v1.5
  // and SHA-1 schemes are never offered. Each listed scheme is handled in FindScheme, so the
  // dereference always has a value.
  for (auto s : {SignatureScheme::Ed25519, SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::EcdsaSecp384r1Sha384,
                 SignatureScheme::EcdsaSecp521r1Sha512, SignatureScheme::RsaPssRsaeSha256, SignatureScheme::RsaPssRsaeSha384,
                 SignatureScheme::RsaPssRsaeSha512, SignatureScheme::RsaPssPssSha256})
    if (KeyFits(key_->k.get(), *FindScheme(s))) out.push_back(s);
  return out;
}

Result<std::vector<uint8_t>> PrivateKey::Sign(SignatureScheme scheme, std::span<const uint8_t> msg) const {
  auto info = FindScheme(scheme);
  if (!info) return info.error();
  if (!KeyFits(key_->k.get(), *info)) return Error::New(kPkg, "signature scheme does not match the key");
  Mdctx md = SignCtx(key_->k.get(), *info, true);
  size_t n = 0;
  // Size query first, then the actual signature. ECDSA signatures vary in length, so `sig` is
  // trimmed to the written size `n`.
  if (!md || EVP_DigestSign(md.get(), nullptr, &n, msg.data(), msg.size()) != 1) return Error::New(kPkg, "signing failed");
  std::vector<uint8_t> sig(n);
  if (EVP_DigestSign(md.get(), sig.data(), &n, msg.data(), msg.size()) != 1) return Error::New(kPkg, "signing failed");
  sig.resize(n);
  return sig;
}

}  // namespace vexlo::common::crypto
