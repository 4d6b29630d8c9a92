#pragma once
// The sealed request header of VMess: the key derivation, the authentication ID and the
// envelope (auth ID, sealed length, connection nonce, sealed header).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexlo::proxy::vmess {

using KdfPath = std::initializer_list<std::span<const uint8_t>>;

// A chain of HMACs: HMAC-SHA256 keyed with "VMess AEAD KDF", then for each path element an HMAC
// built on the previous function and keyed with the element; the last one applied to `key`.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, KdfPath path);
std::span<const uint8_t> Label(std::string_view text);

// Time (8 bytes big-endian), 4 random bytes and the CRC-32 of those 12, as one AES-128 block
// under the key derived from the command key.
std::array<uint8_t, 16> CreateAuthID(std::span<const uint8_t, 16> cmd_key, int64_t unix_seconds);

inline constexpr size_t kEnvelopeOverhead = 16 + 18 + 8 + 16;

// Appends the envelope of `header` to `out`.
Status SealVMessAEADHeader(std::span<const uint8_t, 16> cmd_key, std::span<const uint8_t> header, int64_t unix_seconds,
                           std::vector<uint8_t>& out);

}  // namespace vexlo::proxy::vmess
