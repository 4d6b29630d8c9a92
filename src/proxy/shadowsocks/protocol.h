#pragma once
// The Shadowsocks AEAD wire format: password-derived master key, a random salt per connection
// or datagram, an HKDF-SHA1 subkey per salt; TCP as a sealed chunk stream whose first chunk
// is the target address, UDP as one sealed datagram per packet.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/buf/buffered_reader.h"
#include "common/buf/buffered_writer.h"
#include "common/crypto/aead.h"
#include "common/net/destination.h"
#include "common/protocol/user.h"
#include "proxy/shadowsocks/config.h"

namespace vexlo::proxy::shadowsocks {

struct Cipher {
  CipherType type = CipherType::NONE;
  size_t key_size = 0;
  size_t iv_size = 0;                            // salt bytes
  std::optional<common::crypto::AeadKind> aead;  // none: plain stream and datagrams
  bool IsAEAD() const { return aead.has_value(); }
};

// The cipher table; any other type is "Unsupported cipher.".
Result<Cipher> CipherOf(CipherType t);

// MD5(password), then MD5(previous digest + password) ... up to `size` bytes (at least 16).
std::vector<uint8_t> PasswordToKey(std::string_view password, size_t size);

class MemoryAccount final : public common::protocol::Account {
 public:
  Cipher cipher;
  std::vector<uint8_t> key;  // the master key
  std::string password;

  bool Equals(const common::protocol::Account& other) const override;
  shadowsocks::Account ToProto() const { return shadowsocks::Account{password, cipher.type, false}; }
  // The AEAD of the subkey for `salt`.
  Result<common::crypto::Aead> SubkeyAead(std::span<const uint8_t> salt) const;
};

// "failed to get cipher" with the cause for an unknown type.
Result<std::shared_ptr<MemoryAccount>> AsAccount(const shadowsocks::Account& a);

// Writes the salt and the address chunk into `w` (still buffering) and returns the writer for
// the payload.
asio::awaitable<Result<std::shared_ptr<common::buf::Writer>>> WriteTCPRequest(
    std::shared_ptr<const MemoryAccount> account, common::net::Destination target,
    std::shared_ptr<common::buf::BufferedWriter> w);

// Reads the server's salt and returns the reader of the payload.
asio::awaitable<Result<std::shared_ptr<common::buf::Reader>>> ReadTCPResponse(
    std::shared_ptr<const MemoryAccount> account, std::shared_ptr<common::buf::BufferedReader> r);

// One datagram for `dest` carrying `payload`, in a new buffer. A datagram that cannot fit one
// buffer is the error "packet too large" (never truncated).
Result<common::buf::BufferPtr> EncodeUDPPacket(const MemoryAccount& account, const common::net::Destination& dest,
                                               std::span<const uint8_t> payload);

// Opens a received datagram in place: afterwards `b` holds the payload and b.UDP the remote
// endpoint it came from.
Status DecodeUDPPacket(const MemoryAccount& account, common::buf::Buffer& b);

}  // namespace vexlo::proxy::shadowsocks
