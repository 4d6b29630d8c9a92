/*
 * Builds Address values from raw bytes, text or parts and renders them back as text. IPAddress is
 * the single path for IP values: IPv4-mapped IPv6 bytes fold into IPv4 there, and ParseAddress,
 * IPv4Address and the fixed addresses all go through it. Bytes of ip_ past the address stay zero,
 * which keeps operator== and hash consistent.
 */
#include "common/net/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace vexlo::common::net {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::optional<Address> IPAddress(std::span<const uint8_t> bytes) {
  Address a;
  if (bytes.size() == 4) {
    // a starts as the default IPv4 address, so only its four bytes need setting.
    std::memcpy(a.ip_.data(), bytes.data(), 4);
    return a;
  }
  if (bytes.size() == 16) {
    if (std::memcmp(bytes.data(), kMappedPrefix, 12) == 0) {
      std::memcpy(a.ip_.data(), bytes.data() + 12, 4);
      return a;
    }
    a.family_ = AddressFamily::IPv6;
    std::memcpy(a.ip_.data(), bytes.data(), 16);
    return a;
  }
  return std::nullopt;
}

Address IPv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t raw[4] = {a, b, c, d};
  // Four bytes always yield a value, so the dereference has one.
  return *IPAddress(raw);
}

Address DomainAddress(std::string name) {
  Address r;
  r.family_ = AddressFamily::Domain;
  r.domain_ = std::move(name);
  return r;
}

Address LocalHostIPv6() {
  uint8_t b[16] = {};
  b[15] = 1;
  return *IPAddress(b);
}

Address AnyIPv6() {
  uint8_t b[16] = {};
  return *IPAddress(b);
}

Address LocalHostIP() { return IPv4Address(127, 0, 0, 1); }

Address ParseAddress(std::string_view text) {
  // "[::1]" becomes "::1". Its first character is not alphanumeric, so the trimming step also
  // runs, but finds nothing to strip.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (!text.empty() && (!alnum(text.front()) || !alnum(text.back()))) {
    auto b = text.find_first_not_of(" \t\r\n\v\f");
    auto e = text.find_last_not_of(" \t\r\n\v\f");
    text = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  }
  // Text too long to be any IP text skips parsing and becomes a domain. The bound also leaves room
  // for the terminator written below.
  if (text.size() < INET6_ADDRSTRLEN + 8) {
    char buf[INET6_ADDRSTRLEN + 8];
    if (!text.empty()) std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    uint8_t raw[16];
    if (inet_pton(AF_INET, buf, raw) == 1) return *IPAddress(std::span<const uint8_t>(raw, 4));
    if (inet_pton(AF_INET6, buf, raw) == 1) return *IPAddress(std::span<const uint8_t>(raw, 16));
  }
  return DomainAddress(std::string(text));
}

std::span<const uint8_t> Address::IP() const {
  switch (family_) {
    case AddressFamily::IPv4: return {ip_.data(), 4};
    case AddressFamily::IPv6: return {ip_.data(), 16};
    default: return {};
  }
}

std::string Address::IPText() const {
  char buf[INET6_ADDRSTRLEN];
  switch (family_) {
    case AddressFamily::IPv4: inet_ntop(AF_INET, ip_.data(), buf, sizeof buf); return buf;
    case AddressFamily::IPv6: inet_ntop(AF_INET6, ip_.data(), buf, sizeof buf); return buf;
    default: return domain_;
  }
}

std::string Address::String() const {
  if (family_ == AddressFamily::IPv6) return "[" + IPText() + "]";
  return IPText();
}

size_t Address::hash() const {
  // A domain's hash combines the string hash with a fixed constant. An IP's hash starts from the
  // family and folds in all sixteen bytes, zeros included.
  if (IsDomain()) return std::hash<std::string>()(domain_) ^ 0x9e3779b97f4a7c15ull;
  size_t h = static_cast<size_t>(family_);
  for (uint8_t b : ip_) h = h * 131 + b;
  return h;
}

}  // namespace vexlo::common::net
