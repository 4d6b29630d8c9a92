#pragma once
// The server side of the SOCKS 4, 4a and 5 handshakes as a state machine over bytes in
// memory: the connection code reads, hands the unread bytes to Advance, writes the replies it
// returns and reads again when more input is needed. Nothing here does I/O, so the parser can
// be driven by tests and fuzzers directly.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/protocol/headers.h"
#include "common/result.h"
#include "proxy/socks/config.h"

namespace vexlo::proxy::socks {

// Longest zero-terminated SOCKS 4 field (user ID, 4a domain).
inline constexpr size_t kMaxSocks4Field = 8192;

class ServerHandshake {
 public:
  // `gateway`: the inbound's listening address and port (announced for CONNECT);
  // `local_ip`: the local address of this TCP connection (announced for UDP ASSOCIATE when
  // the configuration names no address).
  ServerHandshake(std::shared_ptr<const ServerConfig> config, common::net::Destination gateway, common::net::Address local_ip);

  struct Step {
    enum Kind { kNeedMore, kDone, kFailed } kind = kNeedMore;
    size_t consumed = 0;         // bytes of the input used up
    std::vector<uint8_t> reply;  // to be written to the client (also before a failure)
    Error error;                 // kFailed
  };

  // Runs the handshake as far as `in` (the bytes not consumed so far) allows. After kDone,
  // request() and username() hold the result; input after `consumed` is the client's
  // payload. After kFailed the connection is to be closed once the reply is written.
  Step Advance(std::span<const uint8_t> in);

  // The error for a stream that ended (or failed with `cause`) during the current stage.
  Error Truncated(Error cause) const;

  const common::protocol::RequestHeader& request() const { return request_; }
  // The authenticated username (password mode), else empty.
  const std::string& username() const { return username_; }

 private:
  enum class Stage { kVersion, kMethods, kPassword, kRequest, kAddress, kSocks4Fixed, kSocks4User, kSocks4Domain, kDone, kFailed };

  bool PasswordMode() const { return config_->auth_type == AuthType::PASSWORD; }
  void Socks5Reply(Step& s, uint8_t rep, const common::net::Address& a, common::net::Port port) const;
  static void Socks4Reply(Step& s, uint8_t cd);
  Step& fail(Step& s, Error err);

  std::shared_ptr<const ServerConfig> config_;
  common::net::Destination gateway_;
  common::net::Address local_ip_;
  Stage stage_ = Stage::kVersion;
  uint8_t second_ = 0;  // NMETHODS (5) or command (4)
  uint8_t command_ = 0;
  common::net::Port socks4_port_ = 0;
  uint8_t socks4_ip_[4] = {};
  common::protocol::RequestHeader request_;
  std::string username_;
};

}  // namespace vexlo::proxy::socks
