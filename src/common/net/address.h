#pragma once
// Network addresses: an IPv4 address, an IPv6 address or a domain name. Addresses are
// immutable values.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexlo::net {

enum class AddressFamily : uint8_t { IPv4 = 0, IPv6 = 1, Domain = 2 };

class Address {
 public:
  // The IPv4 any-address 0.0.0.0.
  Address() : family_(AddressFamily::IPv4) {}

  // 4 bytes give IPv4; 16 bytes give IPv6, except an IPv4-mapped address, which gives the
  // IPv4 address of its last four bytes. Any other length gives nothing.
  static std::optional<Address> from_ip(std::span<const uint8_t> bytes);
  static Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Address domain(std::string name);
  // Strips one pair of enclosing square brackets and, when the first or last character is
  // not a letter or digit, surrounding white space; an IP text (inet_pton only) gives that
  // address, anything else a domain with the text as given.
  static Address parse(std::string_view text);

  static Address localhost() { return ipv4(127, 0, 0, 1); }
  static Address any() { return Address(); }
  static Address localhost_v6();
  static Address any_v6();

  AddressFamily family() const { return family_; }
  bool is_ipv4() const { return family_ == AddressFamily::IPv4; }
  bool is_ipv6() const { return family_ == AddressFamily::IPv6; }
  bool is_ip() const { return family_ != AddressFamily::Domain; }
  bool is_domain() const { return family_ == AddressFamily::Domain; }

  // The 4 or 16 address bytes; empty for a domain.
  std::span<const uint8_t> ip() const;
  // The domain name; empty for an IP address.
  const std::string& domain_name() const { return domain_; }

  // Dotted quad, "[" + IPv6 text + "]", or the domain as written.
  std::string str() const;
  // The IP text without brackets (for IPv6 the standard compressed form); the domain for a domain.
  std::string ip_text() const;

  friend bool operator==(const Address& a, const Address& b) {
    return a.family_ == b.family_ && a.ip_ == b.ip_ && a.domain_ == b.domain_;
  }

  size_t hash() const;

 private:
  AddressFamily family_;
  std::array<uint8_t, 16> ip_{};
  std::string domain_;
};

struct AddressHash {
  size_t operator()(const Address& a) const { return a.hash(); }
};

}  // namespace vexlo::net
