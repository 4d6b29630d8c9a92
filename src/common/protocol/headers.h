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
inline std::string_view TransferType(RequestCommand c) { return c == RequestCommand::UDP ? "packet" : "stream"; }

enum class SecurityType : int32_t { UNKNOWN = 0, AUTO = 2, AES128_GCM = 3, CHACHA20_POLY1305 = 4, NONE = 5, ZERO = 6 };

// A set type other than AUTO as is; AUTO (or none) resolves to AES128_GCM when the processor
// accelerates AES-GCM, else CHACHA20_POLY1305.
SecurityType GetSecurityType(SecurityType t);

struct RequestHeader {
  uint8_t Version = 0;
  RequestCommand Command = RequestCommand::TCP;
  uint8_t Option = 0;
  SecurityType Security = SecurityType::UNKNOWN;
  net::Port Port = 0;
  net::Address Address;
  std::shared_ptr<MemoryUser> User;

  // UDP for the UDP command, TCP otherwise.
  net::Destination Destination() const {
    return Command == RequestCommand::UDP ? net::UDPDestination(Address, Port) : net::TCPDestination(Address, Port);
  }
};

struct ResponseHeader {
  uint8_t Option = 0;
  uint8_t Command = 0;  // protocol-specific
};

struct ServerSpec {
  net::Destination Destination;
  std::shared_ptr<MemoryUser> User;
};

inline ServerSpec NewServerSpec(net::Destination d, std::shared_ptr<MemoryUser> user) { return {std::move(d), std::move(user)}; }

}  // namespace vexlo::common::protocol
