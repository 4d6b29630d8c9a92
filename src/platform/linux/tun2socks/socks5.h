#pragma once
// The SOCKS5 client's wire forms (RFC 1928): what the forwarder writes and reads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace vexlo::platform::tun2socks {

// An IPv4 or IPv6 address with a port, in network byte order as on the wire.
struct IpPort {
  bool v6 = false;
  uint8_t addr[16] = {};  // the first 4 bytes for IPv4
  uint16_t port = 0;      // host byte order
  bool operator==(const IpPort& o) const;
  size_t AddrLen() const { return v6 ? 16 : 4; }
  std::string text() const;  // "1.2.3.4:80", "[::1]:53"
};

struct IpPortHash {
  size_t operator()(const IpPort& p) const;
};

// Method selection offering "no authentication".
inline constexpr uint8_t kGreeting[3] = {5, 1, 0};
// A request (CONNECT = 1, UDP ASSOCIATE = 3) for `dest` written to `out`; its length.
size_t EncodeRequest(uint8_t command, const IpPort& dest, uint8_t* out);
inline constexpr size_t kMaxRequest = 4 + 16 + 2;

// A reply's fixed head is 4 bytes; the full length follows from its address type, or nothing
// when the type is unknown.
std::optional<size_t> ReplyLength(std::span<const uint8_t> head);
// The reply's status (0 = succeeded) and bound address, or nothing when it is malformed.
// A domain-name bound address is not expected from a local proxy and fails.
struct Reply {
  uint8_t status = 0xff;
  IpPort bound;
};
std::optional<Reply> ParseReply(std::span<const uint8_t> reply);

// UDP relay datagrams: RSV(2) FRAG(1) ATYP address port data.
size_t EncodeUdpHeader(const IpPort& dest, uint8_t* out);
inline constexpr size_t kMaxUdpHeader = 4 + 16 + 2;
// The source address of a relayed datagram and where its data starts, or nothing when the
// header is malformed, fragmented, or names a domain.
struct UdpHeader {
  IpPort from;
  size_t data_offset = 0;
};
std::optional<UdpHeader> ParseUdpHeader(std::span<const uint8_t> datagram);

}  // namespace vexlo::platform::tun2socks
