/*
 * Parses and writes PROXY protocol headers. ParseProxyHeader tells the two versions apart by their
 * leading bytes, comparing only as many bytes as have arrived, so a partial prefix asks for more
 * instead of failing; it then hands the whole buffer to the parser for that version. Both parsers
 * answer kNeedMore until the header is complete and kOk with the exact header length, so a caller
 * can keep buffering and then strip just the header. WriteProxyHeader appends the matching form
 * for a source and destination, falling back to a header without addresses when the two are not IP
 * addresses of one family.
 */
#include "transport/internet/proxy_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace vexlo::transport::internet {

namespace {

constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
// Counts the whole line including its CRLF, as both length checks in ParseV1 do.
constexpr size_t kV1Max = 107;

ProxyParseResult invalid(std::string why) {
  ProxyParseResult r;
  r.status = ProxyParseResult::kInvalid;
  r.error = std::move(why);
  return r;
}

ProxyParseResult NeedMore() {
  ProxyParseResult r;
  r.status = ProxyParseResult::kNeedMore;
  return r;
}

// Accepts only one to five decimal digits with no leading zero (except "0" itself), every byte
// consumed, and a value up to 65535; "080", "65536" and "80x" all fail.
std::optional<common::net::Port> ParsePort(std::string_view s) {
  unsigned v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0') || r.ec != std::errc() ||
      r.ptr != s.data() + s.size() || v > 65535)
    return std::nullopt;
  return static_cast<common::net::Port>(v);
}

ProxyParseResult ParseV1(std::string_view text) {
  // Without a CRLF the line may still be arriving, unless kV1Max bytes have already come in, which
  // a valid line never reaches before its terminator.
  auto eol = text.find("\r\n");
  if (eol == std::string_view::npos) {
    if (text.size() >= kV1Max) return invalid("PROXY protocol line too long");
    return NeedMore();
  }
  // eol + 2 is the line length with its CRLF; more than 107 bytes is refused even though the line
  // is complete.
  if (eol + 2 > kV1Max) return invalid("PROXY protocol line too long");
  // Drops the "PROXY " prefix and the CRLF, then splits on single spaces; two spaces in a row give
  // an empty field, which then fails address or port parsing.
  std::string_view line = text.substr(kV1Prefix.size(), eol - kV1Prefix.size());
  std::vector<std::string_view> parts;
  while (!line.empty()) {
    auto sp = line.find(' ');
    parts.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  ProxyParseResult r;
  r.status = ProxyParseResult::kOk;
  r.consumed = eol + 2;
  r.header.version = 1;
  // UNKNOWN is accepted whatever follows it and gives kOk without addresses, still consuming the
  // full line.
  if (!parts.empty() && parts[0] == "UNKNOWN") return r;
  if (parts.size() != 5 || (parts[0] != "TCP4" && parts[0] != "TCP6")) return invalid("malformed PROXY protocol line");
  bool v6 = parts[0] == "TCP6";
  auto src = common::net::ParseAddress(parts[1]), dst = common::net::ParseAddress(parts[2]);
  auto sport = ParsePort(parts[3]), dport = ParsePort(parts[4]);
  // Both addresses must be IP addresses of the family the protocol word names, so "TCP4" followed
  // by an IPv6 address is refused.
  if (!src.IsIP() || !dst.IsIP() || src.IsIPv6() != v6 || dst.IsIPv6() != v6 || !sport || !dport)
    return invalid("malformed PROXY protocol line");
  r.header.has_addresses = true;
  r.header.source = common::net::TCPDestination(src, *sport);
  r.header.destination = common::net::TCPDestination(dst, *dport);
  return r;
}

ProxyParseResult ParseV2(std::span<const uint8_t> d) {
  // The first 16 bytes are the fixed part: the 12-byte signature, the version and command byte,
  // the family byte and a big-endian length of what follows.
  if (d.size() < 16) return NeedMore();
  uint8_t ver_cmd = d[12], fam = d[13];
  // Example: the length bytes 0x00 0x0C give len 12, the size of an IPv4 address block (2*4+4).
  size_t len = static_cast<size_t>(d[14] << 8 | d[15]);
  if ((ver_cmd >> 4) != 2) return invalid("unsupported PROXY protocol version");
  // Checked before waiting for the body, so a declared length over the limit is refused at once
  // instead of being buffered.
  if (16 + len > kMaxProxyHeader) return invalid("PROXY protocol header too long");
  if (d.size() < 16 + len) return NeedMore();
  ProxyParseResult r;
  r.status = ProxyParseResult::kOk;
  // The whole declared length is consumed, so any extension data after the addresses is skipped
  // along with them.
  r.consumed = 16 + len;
  r.header.version = 2;
  uint8_t cmd = ver_cmd & 0x0F;
  if (cmd == 0) return r;  // LOCAL: the connection is the proxy's own
  if (cmd != 1) return invalid("unsupported PROXY protocol command");
  // The high nibble is the address family; the low nibble is the transport, where 1 is TCP and 2
  // is UDP, as the choice of network below shows.
  uint8_t af = fam >> 4, proto = fam & 0x0F;
  if (af == 0 || (proto != 1 && proto != 2)) return r;  // unspecified: keep the real addresses
  // Family 1 carries two 4-byte addresses and family 2 two 16-byte ones; any other family has no
  // address length and ends here.
  size_t alen = af == 1 ? 4 : af == 2 ? 16 : 0;
  if (alen == 0) return r;  // AF_UNIX: nothing the engine can use
  // Example: IPv4 needs 2*4+4 = 12 bytes, the source and destination addresses followed by the
  // source and destination ports, big-endian.
  if (len < 2 * alen + 4) return invalid("PROXY protocol address block too short");
  const uint8_t* a = d.data() + 16;
  auto src = common::net::IPAddress(std::span<const uint8_t>(a, alen));
  auto dst = common::net::IPAddress(std::span<const uint8_t>(a + alen, alen));
  common::net::Port sport = static_cast<common::net::Port>(a[2 * alen] << 8 | a[2 * alen + 1]);
  common::net::Port dport = static_cast<common::net::Port>(a[2 * alen + 2] << 8 | a[2 * alen + 3]);
  auto network = proto == 1 ? common::net::Network::TCP : common::net::Network::UDP;
  r.header.has_addresses = true;
  r.header.source = {*src, sport, network};
  r.header.destination = {*dst, dport, network};
  return r;
}

}  // namespace

ProxyParseResult ParseProxyHeader(std::span<const uint8_t> data) {
  // Compares only the bytes present, so a short buffer that matches the signature so far asks for
  // more.
  size_t n = std::min(data.size(), sizeof kV2Signature);
  if (std::memcmp(data.data(), kV2Signature, n) == 0) {
    if (n < sizeof kV2Signature) return NeedMore();
    return ParseV2(data);
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  n = std::min(text.size(), kV1Prefix.size());
  if (text.substr(0, n) == kV1Prefix.substr(0, n)) {
    if (n < kV1Prefix.size()) return NeedMore();
    return ParseV1(text);
  }
  // Data that starts with neither prefix fails at once; a single non-matching first byte is
  // already kInvalid.
  return invalid("no PROXY protocol header");
}

void WriteProxyHeader(int version, const common::net::Destination& source, const common::net::Destination& destination,
                      std::vector<uint8_t>& out) {
  // Addresses are written only when both ends are IP addresses of the same family.
  bool usable = source.address.IsIP() && destination.address.IsIP() &&
                source.address.IsIPv6() == destination.address.IsIPv6();
  if (version == 1) {
    std::string line;
    if (!usable) {
      line = "PROXY UNKNOWN\r\n";
    } else {
      // Version 1 always writes TCP4 or TCP6, whatever network the destinations carry.
      line = std::string("PROXY ") + (source.address.IsIPv6() ? "TCP6 " : "TCP4 ") + source.address.IPText() + " " +
             destination.address.IPText() + " " + std::to_string(source.port) + " " +
             std::to_string(destination.port) + "\r\n";
    }
    out.insert(out.end(), line.begin(), line.end());
    return;
  }
  // Any version other than 1 produces a version 2 header.
  out.insert(out.end(), std::begin(kV2Signature), std::end(kV2Signature));
  if (!usable) {
    // Version 2 with command 0 (LOCAL), family byte 0 and length 0, which ParseV2 returns without
    // addresses.
    out.insert(out.end(), {0x20, 0x00, 0x00, 0x00});
    return;
  }
  bool v6 = source.address.IsIPv6();
  uint8_t proto = source.network == common::net::Network::UDP ? 2 : 1;
  size_t alen = v6 ? 16 : 4;
  // 12 bytes for IPv4, 36 for IPv6.
  size_t len = 2 * alen + 4;
  // 0x21 is version 2 with command 1; the family byte then joins family 2 (IPv6) or 1 (IPv4) with
  // the transport taken from the source's network.
  out.push_back(0x21);
  out.push_back(static_cast<uint8_t>((v6 ? 0x20 : 0x10) | proto));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  // The raw address bytes in order, then both ports big-endian, at the offsets ParseV2 reads them
  // from.
  auto s = source.address.IP(), d = destination.address.IP();
  out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), d.begin(), d.end());
  out.push_back(static_cast<uint8_t>(source.port >> 8));
  out.push_back(static_cast<uint8_t>(source.port));
  out.push_back(static_cast<uint8_t>(destination.port >> 8));
  out.push_back(static_cast<uint8_t>(destination.port));
}

}  // namespace vexlo::transport::internet
