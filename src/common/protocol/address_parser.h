#pragma once
// The address-and-port wire encodings shared by the protocols: a type byte, then 4 address
// bytes (IPv4), 16 (IPv6) or a length byte and a name (domain); the port is two bytes, most
// significant first, before or after the address.
#include <array>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/net/address.h"
#include "common/net/port.h"

namespace vexlo::common::protocol {

struct AddressPort {
  net::Address address;
  net::Port port = 0;
};

class AddressParser {
 public:
  // SOCKS and Trojan: IPv4 1, domain 3, IPv6 4; address then port.
  static const AddressParser& socks();
  // Shadowsocks: as SOCKS, only the low four bits of the type byte count.
  static const AddressParser& shadowsocks();
  // VLESS, VMess, mux and XUDP: IPv4 1, domain 2, IPv6 3; port then address.
  static const AddressParser& vless();

  AddressParser() { byte_to_family_.fill(-1); family_to_byte_.fill(-1); }
  // Option: type byte b on the wire means `family`, and `family` is written as b.
  AddressParser& AddressFamilyByte(uint8_t b, net::AddressFamily family);
  AddressParser& PortThenAddress();
  AddressParser& WithAddressTypeParser(uint8_t (*f)(uint8_t));

  // A name as it arrives on the wire in place of an address: IP text is taken as that IP,
  // anything else must be a domain of letters, digits, "-", "." and "_".
  static Result<net::Address> ParseName(std::string_view name);

  // Reads an address and port. Bytes are appended to `buffer` when given (the caller keeps the
  // raw header); a short read returns the reader's error.
  asio::awaitable<Result<AddressPort>> ReadAddressPort(common::buf::Buffer* buffer,
                                                         std::shared_ptr<common::buf::ByteReader> r) const;
  // The same from bytes in memory; `*used` receives the length of the encoding.
  Result<AddressPort> parse(std::span<const uint8_t> in, size_t* used) const;
  // Appends the encoding to `out` (each piece a separate write).
  Status WriteAddressPort(common::buf::Buffer& out, const net::Address& a, net::Port port) const;

 private:
  Result<net::AddressFamily> FamilyOf(uint8_t type) const;

  std::array<int16_t, 16> byte_to_family_;
  std::array<int16_t, 3> family_to_byte_;
  bool port_first_ = false;
  uint8_t (*type_parser_)(uint8_t) = nullptr;
};

}  // namespace vexlo::common::protocol
