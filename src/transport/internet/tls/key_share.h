#pragma once
// Key shares of the TLS 1.3 key exchange. X25519, P-256 and P-384 are built in; other groups
// (the hybrid post-quantum ones) plug in through RegisterKeyShareFactory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/crypto/keys.h"
#include "common/result.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

// The client's half: its public share, and agreement with the server's share.
class KeyShare {
 public:
  virtual ~KeyShare() = default;
  virtual uint16_t group() const = 0;
  virtual const Bytes& PublicShare() const = 0;
  virtual Result<Bytes> Agree(std::span<const uint8_t> server_share) const = 0;
  // The X25519 private key inside the share (X25519 itself or a hybrid's X25519 part).
  virtual std::optional<common::crypto::Bytes32> X25519Private() const { return std::nullopt; }
};

// The server's half: from the client's share, the server's share and the shared secret.
struct ServerKeyShare {
  Bytes public_share;
  Bytes secret;
};

struct KeyShareFactory {
  std::function<Result<std::unique_ptr<KeyShare>>()> client;
  std::function<Result<ServerKeyShare>(std::span<const uint8_t> client_share)> server;  // may be empty
};

// Process start only.
void RegisterKeyShareFactory(uint16_t group, KeyShareFactory factory);
// Null when the group is not supported.
const KeyShareFactory* FindKeyShareFactory(uint16_t group);

}  // namespace vexlo::transport::internet::tls
