/*
 * Message digests, HMAC and HKDF built on OpenSSL. A HashKind is an index into static arrays of
 * fetched digests and of sizes, both in enum order. Hash owns an EVP_MD_CTX and Hmac owns an
 * HMAC_CTX, each behind a private Ctx. HkdfExtract is a single HmacOf call. HkdfExpand chains Hmac
 * rounds, resetting the same keyed context between rounds.
 */
#include "common/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace vexlo::common::crypto {

namespace {

const EVP_MD* MdOf(HashKind k) {
  // The digests are fetched once, on the first call. Their order must match HashKind, from Md5 to
  // Sha512.
  static const EVP_MD* mds[] = {EVP_MD_fetch(nullptr, "MD5", nullptr),    EVP_MD_fetch(nullptr, "SHA1", nullptr),
                                EVP_MD_fetch(nullptr, "SHA224", nullptr), EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                EVP_MD_fetch(nullptr, "SHA384", nullptr), EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  return mds[static_cast<int>(k)];
}

}  // namespace

size_t HashSize(HashKind k) {
  // This array uses the same order. For example, Sha256 is index 3 and gives 32 bytes.
  static constexpr size_t sizes[] = {16, 20, 28, 32, 48, 64};
  return sizes[static_cast<int>(k)];
}

struct Hash::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Hash::Hash(HashKind k) : kind_(k), ctx_(std::make_unique<Ctx>()) { Reset(); }
// The copy gets its own context and duplicates the running state, so the two objects hash on
// independently.
Hash::Hash(const Hash& o) : kind_(o.kind_), ctx_(std::make_unique<Ctx>()) { EVP_MD_CTX_copy_ex(ctx_->md, o.ctx_->md); }
Hash& Hash::operator=(const Hash& o) {
  if (this != &o) {
    kind_ = o.kind_;
    EVP_MD_CTX_copy_ex(ctx_->md, o.ctx_->md);
  }
  return *this;
}
// A moved-from Hash holds no context, so it should only be destroyed or assigned to.
Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;
Hash::~Hash() = default;

void Hash::Reset() { EVP_DigestInit_ex2(ctx_->md, MdOf(kind_), nullptr); }
void Hash::Update(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}
Digest Hash::Sum() const {
  Digest d;
  // Finalizing a copy keeps the running context open, so Sum can be called repeatedly and Update
  // can continue afterwards.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_->md);
  unsigned n = 0;
  EVP_DigestFinal_ex(copy, d.bytes.data(), &n);
  EVP_MD_CTX_free(copy);
  d.size = n;
  return d;
}

Digest HashOf(HashKind k, std::span<const uint8_t> data) {
  Digest d;
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d.bytes.data(), &n, MdOf(k), nullptr);
  d.size = n;
  return d;
}

struct Hmac::Ctx {
  HMAC_CTX* h = nullptr;
};

// HMAC_CTX is deprecated in OpenSSL 3 but remains the fastest keyed path for short
// messages; EVP_MAC costs a parameter parse per init.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Hmac::Hmac(HashKind k, std::span<const uint8_t> key) : kind_(k), ctx_(std::make_unique<Ctx>()) {
  ctx_->h = HMAC_CTX_new();
  HMAC_Init_ex(ctx_->h, key.data(), static_cast<int>(key.size()), MdOf(k), nullptr);
}
Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;
Hmac::~Hmac() {
  // ctx_ is null after a move, so this check is needed before freeing.
  if (ctx_) HMAC_CTX_free(ctx_->h);
}
void Hmac::Update(std::span<const uint8_t> data) {
  if (!data.empty()) HMAC_Update(ctx_->h, data.data(), data.size());
}
Digest Hmac::Sum() {
  Digest d;
  unsigned n = 0;
  HMAC_Final(ctx_->h, d.bytes.data(), &n);
  d.size = n;
  return d;
}
// Passing a null key and digest re-initialises with the key and digest given to the constructor.
void Hmac::Reset() { HMAC_Init_ex(ctx_->h, nullptr, 0, nullptr, nullptr); }
#pragma GCC diagnostic pop

Digest HmacOf(HashKind k, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Digest d;
  unsigned n = 0;
  HMAC(MdOf(k), key.data(), static_cast<int>(key.size()), data.data(), data.size(), d.bytes.data(), &n);
  d.size = n;
  return d;
}

Digest HkdfExtract(HashKind k, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  std::array<uint8_t, kMaxHashSize> zeros{};
  // An empty salt becomes HashSize(k) zero bytes, as RFC 5869 specifies. For Sha256 that is 32
  // zeros.
  if (salt.empty()) salt = std::span<const uint8_t>(zeros.data(), HashSize(k));
  return HmacOf(k, salt, ikm);
}

Status HkdfExpand(HashKind k, std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out) {
  size_t hs = HashSize(k);
  // The block counter is a single byte. For Sha256 the longest output is therefore 255 * 32 = 8160
  // bytes.
  if (out.size() > 255 * hs) return Error::New("common/crypto", "HKDF output too long");
  Hmac mac(k, prk);
  Digest t;
  size_t done = 0;
  // Each round computes T(i) = HMAC(prk, T(i-1) || info || i). `t` starts with size 0, so round 1
  // hashes only info and 0x01. The length check above keeps i at 255 or below while output is
  // still needed.
  for (uint8_t i = 1; done < out.size(); ++i) {
    // Round 1 uses the context freshly keyed by the constructor. Later rounds must restart,
    // because Sum ended the previous computation.
    if (i > 1) mac.Reset();
    mac.Update(t.span());
    mac.Update(info);
    mac.Update({&i, 1});
    t = mac.Sum();
    // The last block is cut short when needed. For example, 40 bytes with Sha256 are 32 bytes and
    // then 8.
    size_t n = std::min(hs, out.size() - done);
    std::memcpy(out.data() + done, t.bytes.data(), n);
    done += n;
  }
  return {};
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The lengths are compared first and openly. Only the content comparison runs in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vexlo::common::crypto
