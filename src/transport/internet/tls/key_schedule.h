#pragma once
// The TLS 1.3 key schedule (RFC 8446 section 7) and the cipher suites it serves.
#include <cstdint>
#include <span>
#include <string_view>

#include "common/crypto/aead.h"
#include "common/crypto/hash.h"
#include "common/result.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

struct CipherSuite {
  uint16_t id;
  std::string_view name;
  common::crypto::AeadKind aead;
  common::crypto::HashKind hash;
};
// Null for suites other than the three TLS 1.3 AEAD suites.
const CipherSuite* FindTls13Suite(uint16_t id);

using Secret = common::crypto::Digest;

Secret ExpandLabel(common::crypto::HashKind h, std::span<const uint8_t> secret, std::string_view label,
                   std::span<const uint8_t> context, size_t length);
Secret DeriveSecret(common::crypto::HashKind h, std::span<const uint8_t> secret, std::string_view label,
                    const common::crypto::Digest& transcript);

// One direction's record protection: AEAD, static IV and sequence number.
struct TrafficKeys {
  common::crypto::Aead aead;
  std::array<uint8_t, 12> iv{};
  uint64_t seq = 0;
  Secret secret;  // the traffic secret these keys came from (for key updates)
  const CipherSuite* suite = nullptr;
  // TLS 1.2 records: no inner content type; AES-GCM sends an explicit 8-byte nonce (`iv` then
  // holds the 4-byte salt followed by zeros).
  bool tls12 = false;
  uint8_t explicit_nonce = 0;
  static Result<TrafficKeys> From(const CipherSuite& suite, const Secret& secret);
  // The nonce of the current record.
  std::array<uint8_t, 12> Nonce() const;
};

// The running secrets of one handshake.
class KeySchedule {
 public:
  explicit KeySchedule(const CipherSuite& suite);
  const CipherSuite& suite() const { return *suite_; }
  // After ServerHello: the handshake secret from the (EC)DHE result.
  // With `psk` (a resumed session), the early secret comes from it instead of zeros.
  void SetShared(std::span<const uint8_t> shared, std::span<const uint8_t> psk = {});
  Secret ClientHandshake(const common::crypto::Digest& th) const;
  Secret ServerHandshake(const common::crypto::Digest& th) const;
  // After the server's Finished: the master secret's traffic secrets.
  Secret ClientApplication(const common::crypto::Digest& th) const;
  Secret ServerApplication(const common::crypto::Digest& th) const;
  Secret ResumptionMaster(const common::crypto::Digest& th) const;
  // The Finished verify_data for a base secret (a handshake traffic secret).
  common::crypto::Digest FinishedMac(const Secret& base, const common::crypto::Digest& th) const;

 private:
  const CipherSuite* suite_;
  Secret handshake_, master_;
};

}  // namespace vexlo::transport::internet::tls
