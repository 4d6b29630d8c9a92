#pragma once
// A REALITY server for tests, on our TLS server role: it reads the ClientHello, opens the
// session-id token with its X25519 private key and, when the token, short id and server name
// are good, answers with a certificate whose signature field is the HMAC proof; any other
// client is forwarded byte for byte to a fallback TLS server, as a REALITY server hands
// strangers to the site it imitates.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/crypto/keys.h"
#include "common/net/conn.h"
#include "common/result.h"
#include "transport/internet/tls/conn.h"

namespace vexlo::test {

struct RealityServerConfig {
  common::crypto::Bytes32 private_key{};
  std::vector<std::array<uint8_t, 8>> short_ids;
  std::vector<std::string> server_names;
  std::string fallback_host = "127.0.0.1";
  uint16_t fallback_port = 0;
  std::vector<uint16_t> groups;  // the TLS server's groups; empty: its defaults
  // When set, the certificate also carries the ML-DSA-65 proof: this function's signature
  // over the proof's HMAC continued with the connection's ClientHello and ServerHello, as
  // the value of the certificate's first extension.
  std::function<asio::awaitable<Result<std::vector<uint8_t>>>(std::vector<uint8_t> message)> mldsa65_sign;
};

struct RealityAccepted {
  std::shared_ptr<transport::internet::tls::Conn> conn;  // set when the client was ours
  bool forwarded = false;                                // else: relayed to the fallback until it ended
  std::string reason;                                    // why it was forwarded
  std::array<uint8_t, 16> token{};                       // the opened token (accepted clients)
};

// Serves one accepted connection: a finished TLS handshake for a REALITY client, or the whole
// forwarded exchange. Errors: a malformed hello, the fallback unreachable, a failed handshake.
asio::awaitable<Result<RealityAccepted>> AcceptReality(std::shared_ptr<common::net::Conn> socket, RealityServerConfig config);

// Copies both ways between `a` and `b` until both directions have ended, then closes both.
asio::awaitable<void> RelayConns(std::shared_ptr<common::net::Conn> a, std::shared_ptr<common::net::Conn> b);

// A TCP connection to host:port on the current executor.
asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialTcp(std::string host, uint16_t port);

// An Ed25519 certificate (self-issued, CN "reality") whose signature field is `signature` and
// with `extension` (when non-empty) as its first extension's value.
std::vector<uint8_t> ProofCertificate(std::span<const uint8_t, 32> ed25519_public, std::span<const uint8_t> signature,
                                      std::span<const uint8_t> extension = {});

// Signs with ML-DSA-65 through tests/support/mldsa65_signer (node and @noble/post-quantum),
// the key made from `seed_hex` (32 bytes); one node process per signature.
std::function<asio::awaitable<Result<std::vector<uint8_t>>>(std::vector<uint8_t>)> NodeMlDsa65Signer(std::string seed_hex);

// The public key of that seed as unpadded URL-safe base64 (as "mldsa65Verify" takes it);
// empty when node or the signer's packages are missing.
std::string NodeMlDsa65Public(const std::string& seed_hex);

}  // namespace vexlo::test
