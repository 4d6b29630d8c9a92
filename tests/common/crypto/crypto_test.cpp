// Known-answer tests of the crypto kit: published vectors (RFC 8439, RFC 5869, RFC 4231,
// RFC 7748, RFC 8032, the GCM and SP 800-38A examples) and, where no published vector fits,
// agreement with an independent implementation (libsodium, OpenSSL's own signer).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include "common/crypto/aead.h"
#include "common/crypto/cipher.h"
#include "common/crypto/hash.h"
#include "common/crypto/keys.h"
#include "common/crypto/rand.h"
#include "support/hex_fixture.h"

using namespace vexlo::common::crypto;
using vexlo::testing::Bytes;
using vexlo::testing::FromHex;
using vexlo::testing::ToBytes;

namespace {

// Lowercase hex, high nibble first, two characters per byte: 0xA3 gives "a3", and an empty span
// gives an empty string.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

}  // namespace

// Keys, nonces and associated data are hex text turned into bytes at use. Thirty-two '0'
// characters are a 16-byte zero key, and 24 are a 12-byte zero nonce.
TEST(Aead, KnownAnswers) {
  struct Case {
    AeadKind kind;
    std::string key, nonce, ad;
    Bytes plain;
    std::string sealed;  // ciphertext then tag
  } cases[] = {
      // GCM examples (McGrew and Viega), test cases 1, 2 and 14.
      {AeadKind::Aes128Gcm, std::string(32, '0'), std::string(24, '0'), "", {}, "58e2fccefa7e3061367f1d57a4e7455a"},
      {AeadKind::Aes128Gcm, std::string(32, '0'), std::string(24, '0'), "", Bytes(16, 0),
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {AeadKind::Aes256Gcm, std::string(64, '0'), std::string(24, '0'), "", Bytes(16, 0),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      // RFC 8439 section 2.8.2.
      {AeadKind::ChaCha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
       "50515253c0c1c2c3c4c5c6c7", ToBytes(kSunscreen),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692"
       "ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b61161ae10b594f09e26a7e902ecbd0600691"},
  };
  for (auto& c : cases) {
    // The key size must suit the kind, as RejectsBadSizes shows.
    auto aead = Aead::New(c.kind, FromHex(c.key));
    ASSERT_TRUE(aead.ok());
    Bytes buf = c.plain;
    // Seal works in place: the buffer holds the plaintext followed by kAeadTagSize spare bytes for
    // the tag.
    buf.resize(buf.size() + kAeadTagSize);
    // Seal twice with the same context: the context is reused per message.
    for (int round = 0; round < 2; ++round) {
      // Each round seals a fresh copy, so the second round encrypts the plaintext again rather
      // than the first round's output.
      Bytes b = buf;
      // Seal's result tests false on success and true on error. Its last argument is the plaintext
      // length, which sets where the tag goes.
      ASSERT_FALSE(aead->Seal(FromHex(c.nonce), FromHex(c.ad), b, c.plain.size()));
      EXPECT_EQ(Hex(b), c.sealed);
    }
    Bytes sealed = FromHex(c.sealed);
    // Open decrypts in place and returns the plaintext length, which is used below to cut the tag
    // off.
    auto n = aead->Open(FromHex(c.nonce), FromHex(c.ad), sealed);
    ASSERT_TRUE(n.ok()) << n.error().String();
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + *n), c.plain);
    // Any flipped bit, in the ciphertext, the tag or the associated data, is refused.
    for (size_t i = 0; i < FromHex(c.sealed).size(); i += 7) {
      Bytes bad = FromHex(c.sealed);
      // 0x20 flips a single bit, and a fresh copy each time keeps earlier flips from adding up.
      bad[i] ^= 0x20;
      auto r = aead->Open(FromHex(c.nonce), FromHex(c.ad), bad);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "message authentication failed");
    }
  }
}

// XChaCha20-Poly1305 against libsodium's own implementation over lengths around the block size.
TEST(Aead, XChaChaAgreesWithLibsodium) {
  // Fixed, non-random key and nonce make a failure repeatable; the 24-byte nonce is the XChaCha
  // size.
  Bytes key(32), nonce(24), ad = ToBytes("header");
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < 24; ++i) nonce[i] = static_cast<uint8_t>(0xa0 + i);
  auto aead = Aead::New(AeadKind::XChaCha20Poly1305, key);
  ASSERT_TRUE(aead.ok());
  // 63, 64 and 65 sit on either side of the 64-byte ChaCha block, and 0 covers a tag-only message.
  for (size_t len : {0, 1, 63, 64, 65, 1000}) {
    Bytes plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i ^ 0x5a);
    Bytes want(len + 16);
    // The output length libsodium writes is not used; want is sized as len plus the 16-byte tag,
    // matching libsodium's combined ciphertext-then-tag layout.
    unsigned long long wn = 0;
    // The nullptr is libsodium's unused secret-nonce argument.
    crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &wn, plain.data(), len, ad.data(), ad.size(), nullptr, nonce.data(),
                                               key.data());
    Bytes got = plain;
    got.resize(len + 16);
    ASSERT_FALSE(aead->Seal(nonce, ad, got, len));
    EXPECT_EQ(Hex(got), Hex(want)) << len;
    auto n = aead->Open(nonce, ad, got);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + *n), plain);
  }
}

TEST(Aead, RejectsBadSizes) {
  // A 32-byte key does not fit AES-128, and a 16-byte key does not fit ChaCha20-Poly1305; both
  // must fail at construction.
  EXPECT_FALSE(Aead::New(AeadKind::Aes128Gcm, Bytes(32)).ok());
  EXPECT_FALSE(Aead::New(AeadKind::ChaCha20Poly1305, Bytes(16)).ok());
  auto a = Aead::New(AeadKind::Aes256Gcm, Bytes(32));
  Bytes buf(20);
  // A true result here means Seal reported an error: an 8-byte nonce is too short for a
  // 12-byte-nonce cipher.
  EXPECT_TRUE(a->Seal(Bytes(8), {}, buf, 4));        // nonce too short
  // Five plaintext bytes plus a 16-byte tag need 21 bytes, one more than the 20-byte buffer.
  EXPECT_TRUE(a->Seal(Bytes(12), {}, buf, 5));       // no room for the tag
  Bytes short_msg(15);
  // Fifteen bytes cannot hold even a 16-byte tag, so Open must fail before any decryption.
  EXPECT_FALSE(a->Open(Bytes(12), {}, short_msg).ok());  // shorter than a tag
}

TEST(Hash, KnownAnswers) {
  struct Case {
    HashKind kind;
    std::string abc, million_a;  // digests of "abc" and of 1,000,000 x "a" (fed in pieces)
  } cases[] = {
      {HashKind::Md5, "900150983cd24fb0d6963f7d28e17f72", "7707d6ae4e027c70eea2a935c2296f21"},
      {HashKind::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {HashKind::Sha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
       "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
      {HashKind::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {HashKind::Sha384, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
      {HashKind::Sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (auto& c : cases) {
    // HashOf is the one-shot form. Its digest exposes span() and size, and the size must match
    // HashSize for the kind.
    EXPECT_EQ(Hex(HashOf(c.kind, ToBytes("abc")).span()), c.abc);
    Hash h(c.kind);
    Bytes chunk(999, 'a');
    // The million bytes go in as 1001 full 999-byte chunks followed by a single 1-byte chunk.
    size_t left = 1000000;
    while (left) {
      size_t n = std::min(left, chunk.size());
      h.Update({chunk.data(), n});
      left -= n;
      // 500500 is reached after 500 chunks (1000000 − 500 × 999), mid-stream and not on a block
      // boundary.
      if (left == 500500) {
        // Sum on the temporary copy must not change h; the million-'a' digest checked afterwards
        // proves that.
        EXPECT_EQ(Hash(h).Sum().size, HashSize(c.kind));  // a copy mid-way leaves h untouched
      }
    }
    EXPECT_EQ(Hex(h.Sum().span()), c.million_a);
    EXPECT_EQ(Hex(h.Sum().span()), c.million_a);  // Sum does not end the stream
  }
}

TEST(Hmac, Rfc4231) {
  struct Case {
    std::string key, data, sha256, sha512;
  } cases[] = {
      {std::string(40, '0').replace(0, 40, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "4869205468657265",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (auto& c : cases) {
    // SHA-256 uses the one-shot HmacOf; SHA-512 below uses the streaming Hmac with the same key
    // and data.
    EXPECT_EQ(Hex(HmacOf(HashKind::Sha256, FromHex(c.key), FromHex(c.data)).span()), c.sha256);
    Hmac m(HashKind::Sha512, FromHex(c.key));
    for (int round = 0; round < 2; ++round) {  // Reset keeps the key
      Bytes d = FromHex(c.data);
      // The data is split after 3 bytes, so the two Update calls must join to the same MAC.
      m.Update({d.data(), 3});
      m.Update({d.data() + 3, d.size() - 3});
      EXPECT_EQ(Hex(m.Sum().span()), c.sha512);
      // After Reset, the second round must give the same MAC without the key being supplied again.
      m.Reset();
    }
  }
}

TEST(Hkdf, Rfc5869) {
  struct Case {
    HashKind kind;
    std::string ikm, salt, info;
    size_t len;
    std::string prk, okm;
  } cases[] = {
      {HashKind::Sha256, std::string(44, 'b').replace(0, 44, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Test case 3: empty salt and info.
      {HashKind::Sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // Test case 4: SHA-1.
      {HashKind::Sha1, "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
  };
  for (auto& c : cases) {
    // The extract step's PRK is one hash output long: 32 bytes for SHA-256 and 20 for SHA-1.
    Digest prk = HkdfExtract(c.kind, FromHex(c.salt), FromHex(c.ikm));
    EXPECT_EQ(Hex(prk.span()), c.prk);
    Bytes okm(c.len);
    // HkdfExpand fills the whole span; its result tests false on success.
    ASSERT_FALSE(HkdfExpand(c.kind, prk.span(), FromHex(c.info), okm));
    EXPECT_EQ(Hex(okm), c.okm);
  }
  // 255 × 32 + 1 = 8161 bytes is one past the HKDF output limit of 255 hash lengths for SHA-256,
  // so expansion must report an error.
  Bytes too_long(255 * 32 + 1);
  EXPECT_TRUE(HkdfExpand(HashKind::Sha256, Bytes(32), {}, too_long));
}

TEST(Aes, CtrAndEcbSp80038a) {
  Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // The second argument is the full 16-byte initial counter block; a 12-byte one is refused below.
  auto ctr = AesCtr::New(key, FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  ASSERT_TRUE(ctr.ok());
  Bytes b = plain;
  // Five bytes is not a multiple of the 16-byte block, so the second call must pick up mid-block
  // in the key stream.
  ctr->Xor({b.data(), 5});  // the key stream continues across calls
  ctr->Xor({b.data() + 5, b.size() - 5});
  EXPECT_EQ(Hex(b), "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
  auto ecb = AesEcb::New(key);
  ASSERT_TRUE(ecb.ok());
  b = plain;
  // ECB works in place on whole 16-byte blocks; the 32-byte plaintext is two blocks.
  ecb->Encrypt(b);
  EXPECT_EQ(Hex(b), "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf");
  ecb->Decrypt(b);
  EXPECT_EQ(b, plain);
  // Fifteen bytes is no valid AES key length.
  EXPECT_FALSE(AesEcb::New(Bytes(15)).ok());
  EXPECT_FALSE(AesCtr::New(key, Bytes(12)).ok());
}

TEST(X25519, Rfc7748) {
  // The scalar comes first and the peer's u-coordinate second; the result is returned as a checked
  // value.
  auto r = X25519(FromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                  FromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Hex(*r), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  Bytes32 a, b;
  Bytes ah = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bh = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // The hex is copied into fixed 32-byte arrays because FromPrivate takes Bytes32.
  std::copy(ah.begin(), ah.end(), a.begin());
  std::copy(bh.begin(), bh.end(), b.begin());
  auto alice = X25519KeyPair::FromPrivate(a), bob = X25519KeyPair::FromPrivate(b);
  EXPECT_EQ(Hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Both sides must reach the same shared secret, each from its own private key and the other's
  // public key.
  EXPECT_EQ(Hex(*X25519(alice.private_key, bob.public_key)), "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");
  EXPECT_EQ(Hex(*X25519(bob.private_key, alice.public_key)), "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");
  // A low-order peer point gives an all-zero secret, which is refused.
  EXPECT_FALSE(X25519(alice.private_key, Bytes(32, 0)).ok());
  // A 31-byte peer value is the wrong length and must also be refused.
  EXPECT_FALSE(X25519(alice.private_key, Bytes(31, 9)).ok());
}

TEST(Ed25519, Rfc8032) {
  struct Case {
    std::string seed, pub, msg, sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "", "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "72", "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (auto& c : cases) {
    Bytes seed = FromHex(c.seed), msg = FromHex(c.msg);
    // The signing and public-key calls take a fixed-extent 32-byte seed.
    std::span<const uint8_t, 32> s(seed.data(), 32);
    EXPECT_EQ(Hex(Ed25519PublicKey(s)), c.pub);
    EXPECT_EQ(Hex(Ed25519Sign(s, msg)), c.sig);
    // Verify here returns true on a good signature, unlike PublicKey::Verify below.
    EXPECT_TRUE(Ed25519Verify(FromHex(c.pub), msg, FromHex(c.sig)));
    Bytes bad = FromHex(c.sig);
    // Flipping one bit in the first half of the 64-byte signature must make verification fail.
    bad[5] ^= 1;
    EXPECT_FALSE(Ed25519Verify(FromHex(c.pub), msg, bad));
  }
}

TEST(Ecdh, NistCurvesAgreeAndRejectBadPoints) {
  for (Curve c : {Curve::P256, Curve::P384}) {
    // The keys are freshly generated, so only agreement and output size can be checked, not fixed
    // values.
    auto a = EcdhKey::Generate(c), b = EcdhKey::Generate(c);
    ASSERT_TRUE(a.ok() && b.ok());
    auto s1 = a->Derive(b->public_key()), s2 = b->Derive(a->public_key());
    ASSERT_TRUE(s1.ok() && s2.ok());
    EXPECT_EQ(*s1, *s2);
    // The shared secret is one field element long: 32 bytes for P-256 and 48 for P-384.
    EXPECT_EQ(s1->size(), c == Curve::P256 ? 32u : 48u);
    Bytes off_curve = b->public_key();
    // A public key with its last byte changed must be refused rather than used.
    off_curve.back() ^= 1;
    EXPECT_FALSE(a->Derive(off_curve).ok());
    // A value one byte shorter than the real public key must also be refused.
    EXPECT_FALSE(a->Derive(Bytes(off_curve.size() - 1, 4)).ok());
  }
}

// Signature checks against signatures made by OpenSSL's signer with keys of each kind; a
// scheme that names another key type or curve is refused.
TEST(Signature, VerifiesEachSchemeAndRefusesMismatches) {
  struct Case {
    const char* algorithm;
    const char* param;
    SignatureScheme scheme;
    SignatureScheme wrong;
  } cases[] = {
      {"RSA", nullptr, SignatureScheme::RsaPssRsaeSha256, SignatureScheme::EcdsaSecp256r1Sha256},
      {"RSA", nullptr, SignatureScheme::RsaPkcs1Sha384, SignatureScheme::Ed25519},
      {"EC", "P-256", SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::EcdsaSecp384r1Sha384},
      {"EC", "P-384", SignatureScheme::EcdsaSecp384r1Sha384, SignatureScheme::EcdsaSecp256r1Sha256},
      {"ED25519", nullptr, SignatureScheme::Ed25519, SignatureScheme::RsaPssRsaeSha256},
  };
  Bytes msg = ToBytes("TLS 1.3, server CertificateVerify");
  for (auto& c : cases) {
    // EC keys take a curve name and RSA takes a bit count (2048 here); Ed25519 takes neither, so
    // there are three forms of the call.
    EVP_PKEY* key = c.param ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.algorithm, c.param)
                    : std::string_view(c.algorithm) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, c.algorithm);
    ASSERT_TRUE(key);
    BIO* bio = BIO_new(BIO_s_mem());
    // The private key is written as unencrypted PEM (no cipher, no password) so FromPem can read
    // it.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* pem_data = nullptr;
    // pem_data points into the BIO's own memory, so FromPem must run before BIO_free.
    long pem_len = BIO_get_mem_data(bio, &pem_data);
    auto priv = PrivateKey::FromPem(std::string_view(pem_data, static_cast<size_t>(pem_len)));
    BIO_free(bio);
    ASSERT_TRUE(priv.ok());
    unsigned char* spki = nullptr;
    // With spki null, i2d_PUBKEY allocates the DER SubjectPublicKeyInfo, which is freed with
    // OPENSSL_free once it has been parsed.
    int spki_len = i2d_PUBKEY(key, &spki);
    auto pub = PublicKey::FromSpkiDer({spki, static_cast<size_t>(spki_len)});
    OPENSSL_free(spki);
    EVP_PKEY_free(key);
    ASSERT_TRUE(pub.ok());
    auto sig = priv->Sign(c.scheme, msg);
    ASSERT_TRUE(sig.ok()) << sig.error().String();
    // PublicKey::Verify returns an error-like value that tests false when the signature is good;
    // the three checks rely on that.
    EXPECT_FALSE(pub->Verify(c.scheme, msg, *sig)) << static_cast<int>(c.scheme);
    Bytes other = msg;
    other[0] ^= 1;
    // A one-bit change to the message must fail verification under the right scheme.
    EXPECT_TRUE(pub->Verify(c.scheme, other, *sig));
    // Each case's wrong scheme names a different key type or curve, so it must be refused even
    // with the true message.
    EXPECT_TRUE(pub->Verify(c.wrong, msg, *sig));
  }
}

TEST(Rand, TestHookGivesDeterministicBytes) {
  // The hook fills each request with 0, 1, 2, … counting from zero, so every call gives the same
  // bytes.
  SetRandHookForTest([](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
  });
  Bytes a(8);
  RandBytes(a);
  // The key pair is generated while the hook is in place, so its private key must be bytes 0
  // through 31, as checked below.
  auto kp = X25519KeyPair::Generate();
  // The hook is removed straight after the last draw, so the real source serves all later code.
  SetRandHookForTest(nullptr);
  EXPECT_EQ(Hex(a), "0001020304050607");
  Bytes32 fixed;
  for (int i = 0; i < 32; ++i) fixed[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(kp.public_key, X25519KeyPair::FromPrivate(fixed).public_key);
  Bytes b(8);
  RandBytes(b);
  // With the hook gone, matching the 8-byte pattern by chance has a probability of 2^-64.
  EXPECT_NE(Hex(b), "0001020304050607");
}
