#pragma once
// Destination: where a connection goes (address, port, network).
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/net/address.h"
#include "common/net/network.h"
#include "common/net/port.h"
#include "common/result.h"

namespace vexlo::common::net {

struct Destination {
  Address address;
  Port port = 0;
  Network network = Network::Unknown;

  bool IsValid() const { return network != Network::Unknown; }
  // "host:port" (IPv6 in brackets) for TCP and UDP, the path for UNIX, else empty.
  std::string NetAddr() const;
  // "tcp:", "udp:", "unix:" or "unknown:" followed by NetAddr().
  std::string String() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};

inline Destination TCPDestination(Address a, Port p) { return {std::move(a), p, Network::TCP}; }
inline Destination UDPDestination(Address a, Port p) { return {std::move(a), p, Network::UDP}; }
inline Destination UnixDestination(Address a) { return {std::move(a), 0, Network::UNIX}; }

// "tcp:" / "udp:" / "unix:" prefix, then host:port (IPv6 in brackets). An empty host gives
// 0.0.0.0, an empty port 0.
Result<Destination> ParseDestination(std::string_view text);

// Split "host:port" with the standard syntax (IPv6 hosts in brackets). `missing_port` is set
// when the text has no port at all.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
Result<HostPort> SplitHostPort(std::string_view text, bool* missing_port = nullptr);
// The other way: "host:port", with an IPv6 host (one with a colon) in brackets.
std::string JoinHostPort(std::string_view host, Port port);

// Socket address of a TCP or UDP destination whose address is an IP, or a UNIX destination
// (the path; a leading "@" means the abstract namespace). Nothing otherwise.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
std::optional<SockAddr> RawNetAddr(const Destination& d);
// Destination of a socket address: AF_INET/AF_INET6 with the given network, AF_UNIX as a UNIX
// destination. Nothing for other families.
std::optional<Destination> DestinationFromAddr(const sockaddr* sa, socklen_t len, Network network);

}  // namespace vexlo::common::net
