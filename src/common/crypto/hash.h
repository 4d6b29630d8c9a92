#pragma once
// Message digests (MD5, SHA-1, SHA-2), HMAC and HKDF (extract and expand).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

namespace vexlo::common::crypto {

enum class HashKind { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };

size_t HashSize(HashKind k);
constexpr size_t kMaxHashSize = 64;

// A digest of at most 64 bytes held by value.
struct Digest {
  std::array<uint8_t, kMaxHashSize> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
  bool operator==(const Digest& o) const { return span().size() == o.size && std::equal(bytes.begin(), bytes.begin() + size, o.bytes.begin()); }
};

// An incremental digest; Sum() does not end it (more data may follow).
class Hash {
 public:
  explicit Hash(HashKind k);
  Hash(const Hash&);
  Hash& operator=(const Hash&);
  Hash(Hash&&) noexcept;
  Hash& operator=(Hash&&) noexcept;
  ~Hash();
  HashKind kind() const { return kind_; }
  void Update(std::span<const uint8_t> data);
  // The digest of everything written so far.
  Digest Sum() const;
  void Reset();

 private:
  HashKind kind_;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest HashOf(HashKind k, std::span<const uint8_t> data);

// HMAC, incremental.
class Hmac {
 public:
  Hmac(HashKind k, std::span<const uint8_t> key);
  Hmac(Hmac&&) noexcept;
  Hmac& operator=(Hmac&&) noexcept;
  ~Hmac();
  void Update(std::span<const uint8_t> data);
  Digest Sum();  // ends this computation; Reset() starts another with the same key

  void Reset();

 private:
  HashKind kind_;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest HmacOf(HashKind k, std::span<const uint8_t> key, std::span<const uint8_t> data);

// HKDF (RFC 5869). Expand fails when `out` exceeds 255 hash lengths.
Digest HkdfExtract(HashKind k, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Status HkdfExpand(HashKind k, std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out);

// Constant-time equality of two byte strings (false when the lengths differ).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace vexlo::common::crypto
