/*
 * Encodes and decodes SOCKS5 messages: requests, replies and UDP relay headers, all sharing
 * PutAddress and GetAddress for the ATYP, address, port field. It also gives IpPort equality, text
 * and hashing, so endpoints can serve as hash-map keys.
 */
#include "platform/linux/tun2socks/socks5.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string_view>

namespace vexlo::platform::tun2socks {

namespace {
// The domain type is named only so UDP headers carrying it can be rejected.
constexpr uint8_t kAtypV4 = 1, kAtypDomain = 3, kAtypV6 = 4;

// Writes ATYP, the raw address and a big-endian port; returns 7 for IPv4 and 19 for IPv6.
size_t PutAddress(const IpPort& a, uint8_t* out) {
  out[0] = a.v6 ? kAtypV6 : kAtypV4;
  std::memcpy(out + 1, a.addr, a.AddrLen());
  size_t n = 1 + a.AddrLen();
  out[n] = static_cast<uint8_t>(a.port >> 8);
  out[n + 1] = static_cast<uint8_t>(a.port);
  return n + 2;
}

// Reads ATYP address port at the start of `in`: the address and the bytes used.
std::optional<std::pair<IpPort, size_t>> GetAddress(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  IpPort a;
  if (in[0] == kAtypV4) {
    a.v6 = false;
  } else if (in[0] == kAtypV6) {
    a.v6 = true;
  } else {
    return std::nullopt;
  }
  size_t n = 1 + a.AddrLen();
  // The whole address plus 2 port bytes must be present, e.g. IPv4 needs 7 bytes.
  if (in.size() < n + 2) return std::nullopt;
  std::memcpy(a.addr, in.data() + 1, a.AddrLen());
  a.port = static_cast<uint16_t>(in[n] << 8 | in[n + 1]);
  return std::make_pair(a, n + 2);
}
}  // namespace

bool IpPort::operator==(const IpPort& o) const {
  // Only AddrLen bytes are compared, so unused trailing bytes of an IPv4 address do not matter.
  return v6 == o.v6 && port == o.port && std::memcmp(addr, o.addr, AddrLen()) == 0;
}

std::string IpPort::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
  // Brackets keep the port's colon apart from IPv6 colons.
  return v6 ? "[" + std::string(buf) + "]:" + std::to_string(port) : std::string(buf) + ":" + std::to_string(port);
}

size_t IpPortHash::operator()(const IpPort& p) const {
  std::string_view bytes(reinterpret_cast<const char*>(p.addr), p.AddrLen());
  // Mixes address bytes, port and family into one hash.
  return std::hash<std::string_view>()(bytes) * 31 + p.port * 2 + (p.v6 ? 1 : 0);
}

// VER 5, CMD, RSV 0, then the address: 10 bytes for IPv4, 22 for IPv6 (kMaxRequest).
size_t EncodeRequest(uint8_t command, const IpPort& dest, uint8_t* out) {
  out[0] = 5;
  out[1] = command;
  out[2] = 0;
  return 3 + PutAddress(dest, out + 3);
}

// Lets the caller read the 4-byte head first, then the rest: 10 bytes total for IPv4, 22 for IPv6.
std::optional<size_t> ReplyLength(std::span<const uint8_t> head) {
  if (head.size() < 4 || head[0] != 5) return std::nullopt;
  switch (head[3]) {
    case kAtypV4: return 4 + 4 + 2;
    case kAtypV6: return 4 + 16 + 2;
    default: return std::nullopt;
  }
}

std::optional<Reply> ParseReply(std::span<const uint8_t> reply) {
  auto len = ReplyLength(reply);
  // The length must match exactly; extra or missing bytes fail.
  if (!len || reply.size() != *len) return std::nullopt;
  // Offset 3 is the ATYP byte.
  auto addr = GetAddress(reply.subspan(3));
  if (!addr) return std::nullopt;
  Reply r;
  // REP is copied whatever its value; the caller judges success.
  r.status = reply[1];
  r.bound = addr->first;
  return r;
}

size_t EncodeUdpHeader(const IpPort& dest, uint8_t* out) {
  out[0] = out[1] = out[2] = 0;
  return 3 + PutAddress(dest, out + 3);
}

std::optional<UdpHeader> ParseUdpHeader(std::span<const uint8_t> d) {
  // RSV and FRAG must be zero, so fragmented datagrams are refused.
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return std::nullopt;
  if (d[3] == kAtypDomain) return std::nullopt;
  auto addr = GetAddress(d.subspan(3));
  if (!addr) return std::nullopt;
  // The offset counts RSV and FRAG, e.g. 3 + 7 = 10 for IPv4.
  return UdpHeader{addr->first, 3 + addr->second};
}

}  // namespace vexlo::platform::tun2socks
