#pragma once
// Network addresses: an IPv4 address, an IPv6 address or a domain name. Addresses are
// immutable values.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexlo::common::net {

enum class AddressFamily : uint8_t { IPv4 = 0, IPv6 = 1, Domain = 2 };

class Address {
 public:
  // The IPv4 any-address 0.0.0.0.
  Address() : family_(AddressFamily::IPv4) {}

  AddressFamily Family() const { return family_; }
  bool IsIPv4() const { return family_ == AddressFamily::IPv4; }
  bool IsIPv6() const { return family_ == AddressFamily::IPv6; }
  bool IsIP() const { return family_ != AddressFamily::Domain; }
  bool IsDomain() const { return family_ == AddressFamily::Domain; }

  // The 4 or 16 address bytes; empty for a domain.
  std::span<const uint8_t> IP() const;
  // The domain name; empty for an IP address.
  const std::string& Domain() const { return domain_; }

  // Dotted quad, "[" + IPv6 text + "]", or the domain as written.
  std::string String() const;
  // The IP text without brackets (for IPv6 the standard compressed form); the domain for a domain.
  std::string IPText() const;

  friend bool operator==(const Address& a, const Address& b) {
    return a.family_ == b.family_ && a.ip_ == b.ip_ && a.domain_ == b.domain_;
  }

  size_t hash() const;

 private:
  friend std::optional<Address> IPAddress(std::span<const uint8_t> bytes);
  friend Address DomainAddress(std::string name);
  AddressFamily family_;
  std::array<uint8_t, 16> ip_{};
  std::string domain_;
};

// 4 bytes give IPv4; 16 bytes give IPv6, except an IPv4-mapped address, which gives the IPv4
// address of its last four bytes. Any other length gives nothing.
std::optional<Address> IPAddress(std::span<const uint8_t> bytes);
Address IPv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
Address DomainAddress(std::string name);
// Strips one pair of enclosing square brackets and, when the first or last character is not a
// letter or digit, surrounding white space; an IP text (inet_pton only: no short or octal
// forms) gives that address, anything else a domain with the text as given.
Address ParseAddress(std::string_view text);

inline Address AnyIP() { return Address(); }
Address LocalHostIP();
Address AnyIPv6();
Address LocalHostIPv6();

struct AddressHash {
  size_t operator()(const Address& a) const { return a.hash(); }
};

}  // namespace vexlo::common::net
