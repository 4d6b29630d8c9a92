#pragma once
// The request header shared by the tunnelling protocols, and server specs.
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/net/destination.h"
#include "common/protocol/user.h"

namespace vexlo::common::protocol {

// Values carried on the wire by VLESS and VMess.
enum class RequestCommand : uint8_t { TCP = 1, UDP = 2, Mux = 3, Rvs = 4 };

// "packet" for UDP, "stream" otherwise.
inline std::string_view transfer_type(RequestCommand c) { return c == RequestCommand::UDP ? "packet" : "stream"; }

enum class SecurityType : int32_t { UNKNOWN = 0, AUTO = 2, AES128_GCM = 3, CHACHA20_POLY1305 = 4, NONE = 5, ZERO = 6 };

// A set type other than AUTO as is; AUTO (or none) resolves to AES128_GCM when the processor
// accelerates AES-GCM, else CHACHA20_POLY1305.
SecurityType resolve_security(SecurityType t);

struct RequestHeader {
  uint8_t version = 0;
  RequestCommand command = RequestCommand::TCP;
  uint8_t option = 0;
  SecurityType security = SecurityType::UNKNOWN;
  net::Port port = 0;
  net::Address address;
  std::shared_ptr<MemoryUser> user;

  // UDP for the UDP command, TCP otherwise.
  net::Destination destination() const {
    return command == RequestCommand::UDP ? net::UDPDestination(address, port) : net::TCPDestination(address, port);
  }
};

struct ResponseHeader {
  uint8_t option = 0;
  uint8_t command = 0;  // protocol-specific
};

struct ServerSpec {
  net::Destination destination;
  std::shared_ptr<MemoryUser> user;
};

}  // namespace vexlo::common::protocol
