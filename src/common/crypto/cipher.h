#pragma once
// Unauthenticated AES modes: CTR (a key stream) and ECB (single blocks).
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

namespace vexlo::common::crypto {

class AesCtr {
 public:
  // 16, 24 or 32-byte key; 16-byte initial counter block.
  static Result<AesCtr> New(std::span<const uint8_t> key, std::span<const uint8_t> iv);
  AesCtr(AesCtr&&) noexcept;
  AesCtr& operator=(AesCtr&&) noexcept;
  ~AesCtr();
  // XORs the next key stream bytes into `data` (in place); the stream continues across calls.
  void Xor(std::span<uint8_t> data);

 private:
  struct Ctx;
  explicit AesCtr(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> ctx_;
};

class AesEcb {
 public:
  static Result<AesEcb> New(std::span<const uint8_t> key);
  AesEcb(AesEcb&&) noexcept;
  AesEcb& operator=(AesEcb&&) noexcept;
  ~AesEcb();
  // In place, whole 16-byte blocks (a partial tail is left alone).
  void Encrypt(std::span<uint8_t> blocks);
  void Decrypt(std::span<uint8_t> blocks);

 private:
  struct Ctx;
  explicit AesEcb(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace vexlo::common::crypto
