/*
 * Converts destinations to and from text and socket addresses. NetAddr and String format through
 * JoinHostPort. ParseDestination reads a network prefix and splits the rest with SplitHostPort.
 * RawNetAddr and DestinationFromAddr map between Destination and sockaddr structures, and both
 * sides of the UNIX case use the same convention: a leading "@" stands for a leading NUL byte,
 * which marks an abstract name.
 */
#include "common/net/destination.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace vexlo::common::net {

std::string Destination::NetAddr() const {
  switch (network) {
    case Network::TCP:
    case Network::UDP: return JoinHostPort(address.String(), port);
    case Network::UNIX: return address.String();
    default: return {};
  }
}

std::string Destination::String() const {
  std::string out(SystemString(network));
  out += ':';
  out += NetAddr();
  return out;
}

// The returned views point into `text` and live only as long as its buffer. In bracketed form,
// "[::1]:443" gives host "::1" and port "443", while "[::1]" alone fails with missing_port set.
// The unbracketed form splits at the last colon, so "a:b:80" fails because its host "a:b" still
// holds a colon.
Result<HostPort> SplitHostPort(std::string_view text, bool* missing_port) {
  if (missing_port) *missing_port = false;
  auto fail = [&](std::string why) {
    return Error::New("common/net", "address " + std::string(text) + ": " + why);
  };
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    hp.host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (rest.empty()) {
      if (missing_port) *missing_port = true;
      return fail("missing port in address");
    }
    if (rest.front() != ':') return fail("unexpected ']' in address");
    rest.remove_prefix(1);
    if (rest.find_first_of("[]:") != std::string_view::npos) return fail("too many colons in address");
    hp.port = rest;
    return hp;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (missing_port) *missing_port = true;
    return fail("missing port in address");
  }
  hp.host = text.substr(0, colon);
  hp.port = text.substr(colon + 1);
  if (hp.host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (hp.host.find_first_of("[]") != std::string_view::npos || hp.port.find_first_of("[]") != std::string_view::npos)
    return fail("unexpected '[' in address");
  return hp;
}

// Brackets only a host that has a colon and is not bracketed already: ("::1", 443) gives
// "[::1]:443", while ("[::1]", 443) and ("h", 80) are joined as they stand.
std::string JoinHostPort(std::string_view host, Port port) {
  std::string out;
  bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  out.reserve(host.size() + 8);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

// Without a known prefix the network stays Unknown, so IsValid() is false even though the address
// and port are parsed. The unix: case takes the rest as a path and skips the host:port split.
// Otherwise a colon is required: "tcp::80" gives the any address on port 80, and "tcp:h:" gives
// port 0.
Result<Destination> ParseDestination(std::string_view text) {
  Destination d;
  if (text.starts_with("tcp:")) {
    d.network = Network::TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.network = Network::UDP;
    text.remove_prefix(4);
  } else if (text.starts_with("unix:")) {
    return UnixDestination(DomainAddress(std::string(text.substr(5))));
  }
  auto hp = SplitHostPort(text);
  if (!hp) return hp.error();
  d.address = hp->host.empty() ? AnyIP() : ParseAddress(hp->host);
  if (!hp->port.empty()) {
    auto p = PortFromString(hp->port);
    if (!p) return p.error();
    d.port = *p;
  }
  return d;
}

std::optional<SockAddr> RawNetAddr(const Destination& d) {
  SockAddr out;
  if (d.network == Network::UNIX) {
    if (!d.address.IsDomain()) return std::nullopt;
    const std::string& path = d.address.Domain();
    // The storage is zero-initialised, so the byte after the copied path is already the NUL
    // terminator that the length below counts.
    auto* un = reinterpret_cast<sockaddr_un*>(&out.storage);
    if (path.empty() || path.size() >= sizeof(un->sun_path)) return std::nullopt;
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.data(), path.size());
    // For an abstract name, "@x" becomes sun_path {0,'x'} with len = offsetof(sun_path) + 2 and no
    // terminator, since the length alone defines such a name. A filesystem path such as "/tmp/s"
    // gets offsetof + 7, which includes its NUL.
    if (path[0] == '@') un->sun_path[0] = 0;
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
    return out;
  }
  // Only an IP address gives a TCP or UDP socket address; a domain name gives nothing.
  if ((d.network != Network::TCP && d.network != Network::UDP) || !d.address.IsIP()) return std::nullopt;
  if (d.address.IsIPv4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(d.port);
    std::memcpy(&in->sin_addr, d.address.IP().data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(d.port);
    std::memcpy(&in6->sin6_addr, d.address.IP().data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

std::optional<Destination> DestinationFromAddr(const sockaddr* sa, socklen_t len, Network network) {
  if (!sa) return std::nullopt;
  // Each family needs len to cover its whole structure; a shorter buffer falls through to nothing.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto a = IPAddress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    return Destination{*a, ntohs(in->sin_port), network};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    auto a = IPAddress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    return Destination{*a, ntohs(in6->sin6_port), network};
  }
  if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    // The path length comes from len, not from a terminator, and is clamped to sun_path, so an
    // unnamed socket gives an empty path. A leading NUL keeps its full length and is shown as "@".
    // Any other path is cut at its first NUL, so "/tmp/s" read with its terminator comes back as 6
    // bytes, mirroring RawNetAddr.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(un->sun_path, std::min(n, sizeof(un->sun_path)));
    if (!path.empty() && path[0] == 0) path[0] = '@';
    else if (auto z = path.find('\0'); z != std::string::npos) path.resize(z);
    return UnixDestination(DomainAddress(std::move(path)));
  }
  return std::nullopt;
}

}  // namespace vexlo::common::net
