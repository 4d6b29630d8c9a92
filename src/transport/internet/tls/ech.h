#pragma once
// Encrypted Client Hello: the ECHConfigList wire format, server key sets, the encoding of the
// inner hello and the acceptance confirmation. The handshakes use these; they do no I/O.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/hash.h"
#include "common/result.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

inline constexpr uint16_t kEchConfigVersion = 0xfe0d;
inline constexpr uint8_t kEchOuterType = 0, kEchInnerType = 1;
inline constexpr size_t kEchConfirmationSize = 8;
// At most this many configurations are looked at in one list (a list is at most 64 KiB).
inline constexpr size_t kMaxEchConfigs = 64;

// One configuration of version 0xfe0d; spans point into the parsed list.
struct EchConfig {
  std::span<const uint8_t> raw;  // version, length and contents: the HPKE info's tail
  uint8_t config_id = 0;
  uint16_t kem_id = 0;
  std::span<const uint8_t> public_key;
  std::vector<std::pair<uint16_t, uint16_t>> cipher_suites;  // (KDF, AEAD)
  uint8_t maximum_name_length = 0;
  std::string public_name;
  bool unknown_mandatory_extension = false;
};

// Parses an ECHConfigList in one pass; configurations of other versions are skipped. Fails
// with "tls: malformed ECHConfigList" on any framing fault.
Result<std::vector<EchConfig>> ParseEchConfigList(std::span<const uint8_t> list);

// The first configuration this client can use and its first usable cipher suite; "tls: no
// supported ECH configurations" when none fits.
struct EchChoice {
  EchConfig config;
  uint16_t kdf_id = 0, aead_id = 0;
};
Result<EchChoice> SelectEchConfig(std::span<const uint8_t> list);

// The HPKE info of a configuration: "tls ech", a zero byte, the configuration.
Bytes EchHpkeInfo(std::span<const uint8_t> config_raw);

// A configuration with one X25519 key (tests and key generation).
Bytes MarshalEchConfig(uint8_t config_id, std::span<const uint8_t> public_key, std::string_view public_name,
                       uint8_t maximum_name_length, std::span<const std::pair<uint16_t, uint16_t>> suites);
// A list of configurations.
Bytes MarshalEchConfigList(std::span<const Bytes> configs);

// The server's keys: a sequence of (u16-prefixed private key, u16-prefixed configuration).
struct EchServerKey {
  Bytes private_key;
  Bytes config;  // one ECHConfig
};
Result<std::vector<EchServerKey>> ParseEchServerKeys(std::span<const uint8_t> data);
Bytes MarshalEchServerKeys(std::span<const EchServerKey> keys);

// The acceptance confirmation: HKDF-Expand-Label(HKDF-Extract(0, inner random), label,
// transcript hash, 8). `label` is "ech accept confirmation" or "hrr ech accept confirmation".
std::array<uint8_t, kEchConfirmationSize> EchConfirmation(common::crypto::HashKind h, std::span<const uint8_t> inner_random,
                                                          std::string_view label, const common::crypto::Digest& transcript);

// EncodedClientHelloInner of a whole inner ClientHello message (header included): the body
// with an empty legacy_session_id, zero-padded by the rule for the configuration's
// maximum_name_length and the inner server name's length.
void EncodeInnerHello(std::span<const uint8_t> inner_msg, size_t server_name_length, uint8_t maximum_name_length, Bytes& out);
// The inner ClientHello message from its encoding and the outer hello's session id; fails on
// a malformed encoding or non-zero padding.
Result<Bytes> DecodeInnerHello(std::span<const uint8_t> encoded, std::span<const uint8_t> outer_session_id);

}  // namespace vexlo::transport::internet::tls
