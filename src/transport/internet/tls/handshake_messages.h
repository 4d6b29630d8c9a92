#pragma once
// Parsers of the handshake messages a client receives, and the record header check. They do no
// I/O: the handshakes call them, and so does the fuzz target. Each takes a whole message with
// its 4-byte header; spans in the results point into that message.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest.
inline constexpr uint8_t kHrrRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                           0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                           0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

struct ServerHelloMsg {
  uint16_t legacy_version = 0;
  std::span<const uint8_t> random, session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression = 0;
  uint16_t supported_version = 0;  // 0: no supported_versions extension (TLS 1.2 and older)
  bool has_key_share = false;
  uint16_t selected_group = 0;
  std::span<const uint8_t> key_share, cookie;
  bool extended_master_secret = false;
  bool has_renegotiation_info = false;
  std::span<const uint8_t> renegotiation_info;
  std::string alpn;  // TLS 1.2 carries ALPN in the ServerHello
  bool has_pre_shared_key = false;
  uint16_t selected_identity = 0;
  std::span<const uint8_t> ech_confirmation;  // a HelloRetryRequest's ECH extension
  bool HelloRetry() const;
  // The TLS 1.2/1.1 downgrade sentinel in the last 8 bytes of the random.
  bool DowngradeSentinel() const;
};
Result<ServerHelloMsg> ParseServerHello(std::span<const uint8_t> msg);

struct EncryptedExtensionsMsg {
  std::string alpn;
  uint16_t record_size_limit = 0;  // 0: none
  bool early_data = false;
  std::span<const uint8_t> ech_retry_configs;  // an ECHConfigList
};
Result<EncryptedExtensionsMsg> ParseEncryptedExtensions(std::span<const uint8_t> msg);

// A Certificate message's DER list, leaf first (at most 16). TLS 1.3 messages carry a request
// context and per-entry extensions; TLS 1.2 ones do not.
Result<std::vector<Bytes>> ParseCertificate(std::span<const uint8_t> msg, bool tls13);

struct CertificateVerifyMsg {
  uint16_t scheme = 0;
  std::span<const uint8_t> signature;
};
Result<CertificateVerifyMsg> ParseCertificateVerify(std::span<const uint8_t> msg);

struct NewSessionTicketMsg {
  uint32_t lifetime = 0, age_add = 0;
  std::span<const uint8_t> nonce, ticket;
};
Result<NewSessionTicketMsg> ParseNewSessionTicket(std::span<const uint8_t> msg);

// TLS 1.2 ServerKeyExchange for ECDHE: the curve, the server's point and the signature.
struct ServerKeyExchangeMsg {
  uint16_t group = 0;
  std::span<const uint8_t> params;  // curve_type .. public point, as signed
  std::span<const uint8_t> public_key;
  uint16_t scheme = 0;
  std::span<const uint8_t> signature;
};
Result<ServerKeyExchangeMsg> ParseServerKeyExchange(std::span<const uint8_t> msg);

// The 5-byte record header: fails on an unknown type, a bad version or an oversized length
// (`encrypted`: the read side has keys, so the ciphertext may exceed 2^14 by the AEAD expansion).
Status CheckRecordHeader(std::span<const uint8_t, 5> header, bool encrypted);

// The fatal alert that tells a peer why a handshake failed with `e`; 0 when none is due (the
// peer sent an alert, ended the connection or went silent).
uint8_t AlertFor(const Error& e);

}  // namespace vexlo::transport::internet::tls
