#pragma once
// BLAKE3: plain hash, keyed hash and key derivation, with output of any length. The key
// derivation context may be text or raw bytes (the VLESS encryption layer derives keys with a
// whole public-key block as context).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexlo::common::crypto {

class Blake3 {
 public:
  // A plain hasher.
  Blake3();
  static Blake3 Keyed(std::span<const uint8_t, 32> key);
  static Blake3 DeriveKey(std::span<const uint8_t> context);
  static Blake3 DeriveKey(std::string_view context) {
    return DeriveKey(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(context.data()), context.size()));
  }

  Blake3& Update(std::span<const uint8_t> data);
  Blake3& Update(std::string_view text) {
    return Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Output bytes from `seek` on; the hasher may keep absorbing afterwards.
  void Finalize(std::span<uint8_t> out, uint64_t seek = 0) const;

  // One-shot forms.
  static std::array<uint8_t, 32> Hash(std::span<const uint8_t> data);
  static void KeyedHash(std::span<const uint8_t, 32> key, std::span<const uint8_t> data, std::span<uint8_t> out);
  static void DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out);

 private:
  struct Uninitialised {};
  explicit Blake3(Uninitialised) {}
  // The C hasher (1912 bytes), kept opaque so that its header stays inside the crypto kit.
  alignas(8) unsigned char state_[1912];
};

}  // namespace vexlo::common::crypto
