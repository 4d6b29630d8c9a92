#pragma once
// The REALITY client: a browser-like TLS 1.3 hello whose session id carries a sealed token
// for the server, and the server's proof in its certificate (an HMAC in the signature field,
// optionally an ML-DSA-65 signature in the first extension). A server that cannot prove
// itself is the real site (or an interceptor): the client then browses it like a browser
// (the spider) and fails the dial.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "common/crypto/keys.h"
#include "common/net/conn.h"
#include "common/result.h"
#include "transport/internet/dialer.h"
#include "transport/internet/reality/config.h"
#include "transport/internet/tls/conn.h"

namespace vexlo::transport::internet::reality {

// Where the 32-byte session id sits in a ClientHello message (header included).
inline constexpr size_t kSessionIdOffset = 39;
// The engine version carried in the token's first bytes.
inline constexpr std::array<uint8_t, 3> kTokenVersion = {26, 3, 27};

// AuthKey: HKDF-SHA256 of the X25519 shared secret, salt = the hello random's first 20 bytes,
// info "REALITY".
common::crypto::Bytes32 DeriveAuthKey(std::span<const uint8_t> shared, std::span<const uint8_t> hello_random);

// Fills and seals the token in `raw_hello` (a ClientHello message, header included): the
// version, `unix_time` and `short_id`, sealed with AES-256-GCM under the AuthKey agreed from
// `x25519_private` and `server_public` (nonce: random[20:32]; additional data: the hello with
// its session id zeroed). Returns the AuthKey.
Result<common::crypto::Bytes32> SealSessionId(std::span<uint8_t> raw_hello, std::span<const uint8_t> x25519_private,
                                              std::span<const uint8_t> server_public, uint32_t unix_time,
                                              std::span<const uint8_t> short_id);

// The server's half: opens the token of `raw_hello` under `auth_key`; the 16 plaintext bytes.
Result<std::array<uint8_t, 16>> OpenSessionId(std::span<const uint8_t> raw_hello, const common::crypto::Bytes32& auth_key);

// HMAC-SHA512 keyed with the AuthKey over the certificate's Ed25519 public key: the
// signature bytes of a REALITY server's certificate.
std::array<uint8_t, 64> CertificateProof(const common::crypto::Bytes32& auth_key, std::span<const uint8_t> ed25519_public);

// The client handshake over `conn` (already connected to `dest`). A verified server gives the
// TLS connection; any other certificate that passes browser verification gives
// "REALITY: processed invalid connection" after the spider has started on the connection.
asio::awaitable<ConnResult> UClient(SessionContext ctx, std::shared_ptr<common::net::Conn> conn, Config config,
                                    common::net::Destination dest);

// Enters the settings record and the security layer.
Status Register();

}  // namespace vexlo::transport::internet::reality
