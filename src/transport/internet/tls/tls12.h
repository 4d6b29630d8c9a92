#pragma once
// TLS 1.2 pieces of the client: the AEAD cipher suites, the PRF and the record keys.
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "transport/internet/tls/key_schedule.h"

namespace vexlo::transport::internet::tls {

struct Tls12Suite {
  CipherSuite suite;       // AEAD and PRF hash
  uint8_t fixed_iv;        // bytes of IV from the key block (4 for AES-GCM, 12 for ChaCha20)
  uint8_t explicit_nonce;  // bytes of nonce sent in each record (8 for AES-GCM)
};
// Null for suites outside the ECDHE AEAD subset.
const Tls12Suite* FindTls12Suite(uint16_t id);

// The TLS 1.2 PRF (P_hash with the suite's hash).
Bytes Prf12(common::crypto::HashKind h, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
            size_t length);

struct Tls12Keys {
  TrafficKeys client, server;
};
Result<Tls12Keys> Tls12KeysFrom(const Tls12Suite& s, std::span<const uint8_t> master, std::span<const uint8_t> client_random,
                                std::span<const uint8_t> server_random);

}  // namespace vexlo::transport::internet::tls
