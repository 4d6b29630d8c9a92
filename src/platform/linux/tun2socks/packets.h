#pragma once
// IP packets the forwarder writes into the adapter itself, without lwIP: relayed UDP
// datagrams, and the answers that tell an application at once that its destination cannot be
// reached (a TCP reset to a SYN, an ICMP or ICMPv6 port-unreachable error for a datagram).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/linux/tun2socks/socks5.h"

namespace vexlo::platform::tun2socks {

// Room for the largest packet built here.
inline constexpr size_t kMaxBuiltPacket = 128;

// The endpoints of a TCP segment that opens a connection (SYN without ACK), and its sequence
// number; nothing for anything else.
struct TcpSyn {
  IpPort src, dst;
  uint32_t seq = 0;
};
std::optional<TcpSyn> ParseTcpSyn(std::span<const uint8_t> packet);

// IPv4 or IPv6 and UDP headers (checksum over `data` included) of a datagram from `from` to
// `to`, written to `out` (48 bytes); their length, or 0 when the datagram is too large.
size_t BuildUdpHeaders(const IpPort& from, const IpPort& to, std::span<const uint8_t> data, uint8_t* out);

// The reset that refuses `syn`, written to `out` (60 bytes); its length.
size_t BuildTcpReset(const TcpSyn& syn, uint8_t* out);

// A port-unreachable error for a UDP datagram from `src` to `dst` carrying `udp_len` bytes of
// UDP (header included), written to `out` (kMaxBuiltPacket bytes); its length. The quoted
// datagram is rebuilt from these fields: the receiving kernel matches its socket by them.
size_t BuildUdpUnreachable(const IpPort& src, const IpPort& dst, size_t udp_len, uint8_t* out);

}  // namespace vexlo::platform::tun2socks
