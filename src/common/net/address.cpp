#include "common/net/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace vexlo::net {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::optional<Address> Address::from_ip(std::span<const uint8_t> bytes) {
  Address a;
  if (bytes.size() == 4) {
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

Address Address::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Address r;
  r.ip_[0] = a;
  r.ip_[1] = b;
  r.ip_[2] = c;
  r.ip_[3] = d;
  return r;
}

Address Address::domain(std::string name) {
  Address r;
  r.family_ = AddressFamily::Domain;
  r.domain_ = std::move(name);
  return r;
}

Address Address::localhost_v6() {
  uint8_t b[16] = {};
  b[15] = 1;
  return *from_ip(b);
}

Address Address::any_v6() {
  Address r;
  r.family_ = AddressFamily::IPv6;
  return r;
}

Address Address::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (!text.empty() && (!alnum(text.front()) || !alnum(text.back()))) {
    auto b = text.find_first_not_of(" \t\r\n\v\f");
    auto e = text.find_last_not_of(" \t\r\n\v\f");
    text = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  }
  if (text.size() < INET6_ADDRSTRLEN + 8) {
    char buf[INET6_ADDRSTRLEN + 8];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    uint8_t raw[16];
    if (inet_pton(AF_INET, buf, raw) == 1) return *from_ip(std::span<const uint8_t>(raw, 4));
    if (inet_pton(AF_INET6, buf, raw) == 1) return *from_ip(std::span<const uint8_t>(raw, 16));
  }
  return domain(std::string(text));
}

std::span<const uint8_t> Address::ip() const {
  switch (family_) {
    case AddressFamily::IPv4: return {ip_.data(), 4};
    case AddressFamily::IPv6: return {ip_.data(), 16};
    default: return {};
  }
}

std::string Address::ip_text() const {
  char buf[INET6_ADDRSTRLEN];
  switch (family_) {
    case AddressFamily::IPv4: inet_ntop(AF_INET, ip_.data(), buf, sizeof buf); return buf;
    case AddressFamily::IPv6: inet_ntop(AF_INET6, ip_.data(), buf, sizeof buf); return buf;
    default: return domain_;
  }
}

std::string Address::str() const {
  if (family_ == AddressFamily::IPv6) return "[" + ip_text() + "]";
  return ip_text();
}

size_t Address::hash() const {
  if (is_domain()) return std::hash<std::string>()(domain_) ^ 0x9e3779b97f4a7c15ull;
  size_t h = static_cast<size_t>(family_);
  for (uint8_t b : ip_) h = h * 131 + b;
  return h;
}

}  // namespace vexlo::net
