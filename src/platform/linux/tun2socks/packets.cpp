/*
 * Builds and parses raw IPv4 and IPv6 packets in caller buffers. fold and SumBytes compute the
 * one's-complement internet checksum. IpHeader writes the IP header and hands back the
 * pseudo-header sum, which callers chain into the UDP, TCP or ICMPv6 checksum. ParseTcpSyn reads
 * the endpoints of an inbound SYN, and the Build functions write outbound headers, resets and
 * port-unreachable errors. No state is kept between calls.
 */
#include "platform/linux/tun2socks/packets.h"

#include <netinet/in.h>

#include <cstring>

namespace vexlo::platform::tun2socks {

namespace {

// Hop limit written into every header built here.
constexpr uint8_t kTtl = 64;
// Flag bits of byte 13 of the TCP header.
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

// Adds carries back into the low 16 bits until none remain, e.g. 0x1fffe becomes 0xfffe + 0x1 =
// 0xffff.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Sums big-endian 16-bit words, padding an odd last byte with a zero low byte, e.g. bytes 01 02 03
// give 0x0102 + 0x0300 = 0x0402. The running `sum` lets pseudo header, header and data be chained.
uint32_t SumBytes(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

// Big-endian; bits above the low 16 are dropped.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// An IP header from `from` to `to` whose payload of `payload_len` bytes is of protocol
// `proto`, written to `out`; its length (20 or 40). `pseudo` gets the sum of the pseudo
// header that the payload's checksum covers.
size_t IpHeader(const IpPort& from, const IpPort& to, uint8_t proto, size_t payload_len, uint8_t* out, uint32_t& pseudo) {
  // Version 6 in the top nibble. The payload length excludes the 40-byte header, and the pseudo
  // header covers both addresses (32 bytes from offset 8) plus length and next header.
  if (from.v6) {
    std::memset(out, 0, 40);
    out[0] = 0x60;
    Put16(out + 4, static_cast<uint32_t>(payload_len));
    out[6] = proto;
    out[7] = kTtl;
    std::memcpy(out + 8, from.addr, 16);
    std::memcpy(out + 24, to.addr, 16);
    pseudo = SumBytes(out + 8, 32) + static_cast<uint32_t>(payload_len) + proto;
    return 40;
  }
  std::memset(out, 0, 20);
  // Version 4 with IHL 5 (20 bytes, no options); the total length counts the header too.
  out[0] = 0x45;
  Put16(out + 2, static_cast<uint32_t>(20 + payload_len));
  out[6] = 0x40;  // don't fragment
  out[8] = kTtl;
  out[9] = proto;
  std::memcpy(out + 12, from.addr, 4);
  std::memcpy(out + 16, to.addr, 4);
  // The checksum field is still zero from the memset, so summing all 20 bytes gives the right
  // header checksum.
  Put16(out + 10, static_cast<uint16_t>(~fold(SumBytes(out, 20))));
  // The IPv4 pseudo header is source and destination (8 bytes from offset 12), protocol and
  // payload length.
  pseudo = SumBytes(out + 12, 8) + static_cast<uint32_t>(payload_len) + proto;
  return 20;
}

// A UDP header of `udp_len` bytes (header included) from `from` to `to`, checksum zero.
void PutUdpHeader(const IpPort& from, const IpPort& to, size_t udp_len, uint8_t* u) {
  Put16(u, from.port);
  Put16(u + 2, to.port);
  Put16(u + 4, static_cast<uint32_t>(udp_len));
  Put16(u + 6, 0);
}

}  // namespace

// The version nibble picks the family. IPv4 honours IHL and needs a full 20-byte TCP header after
// it. IPv6 takes TCP as the next header right after the fixed 40 bytes, hence at least 60 bytes.
std::optional<TcpSyn> ParseTcpSyn(std::span<const uint8_t> pkt) {
  TcpSyn s;
  const uint8_t* tcp = nullptr;
  if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) {
    size_t ihl = (pkt[0] & 0x0f) * 4u;
    if (pkt[9] != IPPROTO_TCP || ihl < 20 || pkt.size() < ihl + 20) return std::nullopt;
    std::memcpy(s.src.addr, pkt.data() + 12, 4);
    std::memcpy(s.dst.addr, pkt.data() + 16, 4);
    tcp = pkt.data() + ihl;
  } else if (pkt.size() >= 60 && (pkt[0] >> 4) == 6) {
    if (pkt[6] != IPPROTO_TCP) return std::nullopt;
    s.src.v6 = s.dst.v6 = true;
    std::memcpy(s.src.addr, pkt.data() + 8, 16);
    std::memcpy(s.dst.addr, pkt.data() + 24, 16);
    tcp = pkt.data() + 40;
  } else {
    return std::nullopt;
  }
  // Only SYN may be set among these four flags, so SYN-ACK, RST and FIN replies are rejected.
  if ((tcp[13] & (kTcpSyn | kTcpAck | kTcpRst | kTcpFin)) != kTcpSyn) return std::nullopt;
  s.src.port = Get16(tcp);
  s.dst.port = Get16(tcp + 2);
  s.seq = static_cast<uint32_t>(tcp[4]) << 24 | static_cast<uint32_t>(tcp[5]) << 16 | static_cast<uint32_t>(tcp[6]) << 8 | tcp[7];
  return s;
}

size_t BuildUdpHeaders(const IpPort& from, const IpPort& to, std::span<const uint8_t> data, uint8_t* out) {
  size_t udp_len = 8 + data.size();
  // The IP total length must fit 16 bits, e.g. IPv4 with 65508 data bytes gives 8 + 65508 + 20 =
  // 65536, so 0 is returned. Data is not copied; the caller appends it after the returned length.
  if (udp_len + (from.v6 ? 40 : 20) > 65535) return 0;
  uint32_t pseudo = 0;
  size_t hl = IpHeader(from, to, IPPROTO_UDP, udp_len, out, pseudo);
  uint8_t* u = out + hl;
  PutUdpHeader(from, to, udp_len, u);
  // Pseudo header, UDP header with checksum still zero, then data, chained into one sum.
  uint16_t c = static_cast<uint16_t>(~fold(SumBytes(data.data(), data.size(), SumBytes(u, 8, pseudo))));
  // In UDP a zero checksum means none, so a computed zero is sent as 0xffff.
  Put16(u + 6, c == 0 ? 0xffff : c);
  return hl + 8;
}

size_t BuildTcpReset(const TcpSyn& syn, uint8_t* out) {
  uint32_t pseudo = 0;
  // Endpoints are swapped so the reset appears to come from the SYN's destination.
  size_t hl = IpHeader(syn.dst, syn.src, IPPROTO_TCP, 20, out, pseudo);
  uint8_t* t = out + hl;
  std::memset(t, 0, 20);
  Put16(t, syn.dst.port);
  Put16(t + 2, syn.src.port);
  // Wraps modulo 2^32; the sequence number stays zero from the memset.
  Put32(t + 8, syn.seq + 1);  // acknowledges the SYN
  // Data offset 5 words: no TCP options.
  t[12] = 5 << 4;
  t[13] = kTcpRst | kTcpAck;
  Put16(t + 16, static_cast<uint16_t>(~fold(SumBytes(t, 20, pseudo))));
  return hl + 20;
}

size_t BuildUdpUnreachable(const IpPort& src, const IpPort& dst, size_t udp_len, uint8_t* out) {
  // The quote: the datagram's IP and UDP headers (its data is not kept).
  uint8_t quote[48];
  uint32_t unused = 0;
  // The quote's own pseudo sum is not needed. Its UDP checksum stays zero, and an IPv6 quote fills
  // all 48 bytes (40 + 8).
  size_t qhl = IpHeader(src, dst, IPPROTO_UDP, udp_len, quote, unused);
  PutUdpHeader(src, dst, udp_len, quote + qhl);
  const size_t quote_len = qhl + 8;
  const size_t icmp_len = 8 + quote_len;
  uint32_t pseudo = 0;
  // The error travels from dst back to src. IPv6 gives 40 + 8 + 48 = 96 bytes and IPv4 gives 20 +
  // 8 + 28 = 56.
  size_t hl = IpHeader(dst, src, static_cast<uint8_t>(src.v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP)), icmp_len, out, pseudo);
  uint8_t* icmp = out + hl;
  std::memset(icmp, 0, 8);
  icmp[0] = src.v6 ? 1 : 3;  // destination unreachable
  icmp[1] = src.v6 ? 4 : 3;  // port unreachable
  std::memcpy(icmp + 8, quote, quote_len);
  // ICMPv6 sums a pseudo header; ICMP for IPv4 does not.
  uint16_t c = static_cast<uint16_t>(~fold(SumBytes(icmp, icmp_len, src.v6 ? pseudo : 0)));
  Put16(icmp + 2, c);
  return hl + icmp_len;
}

}  // namespace vexlo::platform::tun2socks
