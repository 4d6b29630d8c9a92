#pragma once
// Packet protection of QUIC Initial packets sent by a client: keys derived from the
// destination connection ID, header-protection masks and AES-128-GCM opening.
#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace vexlo::common::protocol::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

struct InitialKeys {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> hp{};
};

// The client's Initial keys for `version` (kVersion1 or kVersionDraft29) and the
// destination connection ID of the client's first Initial packet.
Result<InitialKeys> ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid);

// The header-protection mask: AES-128 of the 16-byte sample under the hp key.
Status HeaderProtectionMask(const InitialKeys& keys, std::span<const uint8_t, 16> sample,
                            std::array<uint8_t, 16>& mask);

// Opens a packet payload (ciphertext followed by its 16-byte tag) with AES-128-GCM, the
// nonce being the IV xor the packet number, and `header` (unprotected) as associated data.
// `out` must hold ciphertext.size() - 16 bytes.
Status OpenPayload(const InitialKeys& keys, uint64_t packet_number, std::span<const uint8_t> header,
                   std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

}  // namespace vexlo::common::protocol::quic
