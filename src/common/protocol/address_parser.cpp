/*
 * Decodes and encodes the address-and-port header of several protocols with one table-driven
 * AddressParser. Each preset is built once by chaining options onto a default parser, which maps
 * no type byte and puts the port after the address. FamilyOf turns a type byte into a family
 * through the table, and the reverse table drives WriteAddressPort. ReadAddressPort reads from a
 * stream and parse reads from memory, with the same field order and the same checks.
 */
#include "common/protocol/address_parser.h"

#include <arpa/inet.h>

#include <string>

#include "common/buf/io_errors.h"
#include "common/buf/reader.h"

namespace vexlo::common::protocol {

namespace {
constexpr const char* kCaller = "common/protocol";
// Used by the Shadowsocks preset, so a type byte of 0x13 is read as 0x03, a domain.
uint8_t LowNibble(uint8_t b) { return b & 0x0F; }
}  // namespace

const AddressParser& AddressParser::socks() {
  static const AddressParser p = AddressParser()
                                     .AddressFamilyByte(0x01, net::AddressFamily::IPv4)
                                     .AddressFamilyByte(0x03, net::AddressFamily::Domain)
                                     .AddressFamilyByte(0x04, net::AddressFamily::IPv6);
  return p;
}

const AddressParser& AddressParser::shadowsocks() {
  // Copies the finished SOCKS tables and adds only the type-byte filter.
  static const AddressParser p = AddressParser(socks()).WithAddressTypeParser(&LowNibble);
  return p;
}

const AddressParser& AddressParser::vless() {
  static const AddressParser p = AddressParser()
                                     .AddressFamilyByte(0x01, net::AddressFamily::IPv4)
                                     .AddressFamilyByte(0x02, net::AddressFamily::Domain)
                                     .AddressFamilyByte(0x03, net::AddressFamily::IPv6)
                                     .PortThenAddress();
  return p;
}

AddressParser& AddressParser::AddressFamilyByte(uint8_t b, net::AddressFamily family) {
  // Only bytes below 16 can be decoded, but a larger byte is still recorded for writing. Calling
  // again for the same family replaces the byte that is written.
  if (b < 16) byte_to_family_[b] = static_cast<int16_t>(family);
  family_to_byte_[static_cast<size_t>(family)] = b;
  return *this;
}

AddressParser& AddressParser::PortThenAddress() {
  port_first_ = true;
  return *this;
}

AddressParser& AddressParser::WithAddressTypeParser(uint8_t (*f)(uint8_t)) {
  type_parser_ = f;
  return *this;
}

Result<net::AddressFamily> AddressParser::FamilyOf(uint8_t type) const {
  // The filter runs before the table lookup, so the table is indexed by filtered values.
  if (type_parser_) type = type_parser_(type);
  if (type >= 16 || byte_to_family_[type] < 0)
    return Error::New(kCaller, "unknown address type: " + std::to_string(type));
  return static_cast<net::AddressFamily>(byte_to_family_[type]);
}

Result<net::Address> AddressParser::ParseName(std::string_view name) {
  std::string d(name);
  if (d.empty()) return Error::New(kCaller, "invalid domain name: ");
  // Text that starts with '[' or a digit is tried as an IP. If it does not parse as one, it falls
  // through to the domain check, so "1example.com" is accepted as a domain, while "[bad" fails on
  // its '['.
  if (d[0] == '[' || (d[0] >= '0' && d[0] <= '9')) {
    auto a = net::ParseAddress(d);
    if (a.IsIP()) return a;
  }
  for (char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return Error::New(kCaller, "invalid domain name: " + d);
  }
  return net::DomainAddress(std::move(d));
}

asio::awaitable<Result<AddressPort>> AddressParser::ReadAddressPort(common::buf::Buffer* buffer,
                                                                      std::shared_ptr<common::buf::ByteReader> r) const {
  // Without a caller buffer, a local one receives the bytes and is freed when the coroutine
  // finishes.
  common::buf::BufferPtr own;
  if (!buffer) {
    own = common::buf::Buffer::New();
    buffer = own.get();
  }
  // Reads n more bytes into the buffer and returns them.
  auto take = [&](int32_t n) -> asio::awaitable<Result<std::span<uint8_t>>> {
    // take appends to the buffer and returns a span over only the n new bytes, found from the
    // buffer length before the read.
    int32_t at = buffer->Len();
    Status st = co_await common::buf::ReadFullFrom(r, buffer, n);
    if (st) co_return st;
    co_return buffer->BytesRange(at, at + n);
  };
  AddressPort out;
  if (port_first_) {
    auto p = co_await take(2);
    if (!p.ok()) co_return p.error();
    out.port = net::PortFromBytes(std::span<const uint8_t, 2>(p->data(), 2));
  }
  auto t = co_await take(1);
  if (!t.ok()) co_return t.error();
  // An unknown type byte fails after that byte has already been consumed from the reader.
  auto family = FamilyOf((*t)[0]);
  if (!family.ok()) co_return family.error();
  switch (*family) {
    case net::AddressFamily::IPv4:
    case net::AddressFamily::IPv6: {
      const int32_t width = *family == net::AddressFamily::IPv4 ? 4 : 16;
      auto ip = co_await take(width);
      if (!ip.ok()) co_return ip.error();
      out.address = *net::IPAddress(*ip);
      break;
    }
    case net::AddressFamily::Domain: {
      auto len = co_await take(1);
      if (!len.ok()) co_return len.error();
      int32_t n = (*len)[0];
      // A zero-length name is refused before any name bytes are read.
      if (n == 0) co_return Error::New(kCaller, "invalid domain name: ");
      auto name = co_await take(n);
      if (!name.ok()) co_return name.error();
      auto a = ParseName(std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
      if (!a.ok()) co_return a.error();
      out.address = std::move(*a);
      break;
    }
  }
  if (!port_first_) {
    auto p = co_await take(2);
    if (!p.ok()) co_return p.error();
    out.port = net::PortFromBytes(std::span<const uint8_t, 2>(p->data(), 2));
  }
  co_return out;
}

Result<AddressPort> AddressParser::parse(std::span<const uint8_t> in, size_t* used) const {
  size_t pos = 0;
  auto need = [&](size_t n) { return in.size() - pos >= n; };
  AddressPort out;
  if (port_first_) {
    // If the input ends before the type byte has been read, the result is plain eof(); if it ends
    // anywhere later, the result is UnexpectedEof(), a cut-off encoding.
    if (!need(2)) return common::buf::eof();
    out.port = net::PortFromBytes(std::span<const uint8_t, 2>(in.data() + pos, 2));
    pos += 2;
  }
  if (!need(1)) return common::buf::eof();
  auto family = FamilyOf(in[pos++]);
  if (!family.ok()) return family.error();
  if (*family == net::AddressFamily::Domain) {
    if (!need(1)) return common::buf::UnexpectedEof();
    size_t n = in[pos++];
    if (n == 0) return Error::New(kCaller, "invalid domain name: ");
    if (!need(n)) return common::buf::UnexpectedEof();
    auto a = ParseName(std::string_view(reinterpret_cast<const char*>(in.data()) + pos, n));
    if (!a.ok()) return a.error();
    out.address = std::move(*a);
    pos += n;
  } else {
    size_t n = *family == net::AddressFamily::IPv4 ? 4 : 16;
    if (!need(n)) return common::buf::UnexpectedEof();
    out.address = *net::IPAddress(in.subspan(pos, n));
    pos += n;
  }
  if (!port_first_) {
    if (!need(2)) return common::buf::UnexpectedEof();
    out.port = net::PortFromBytes(std::span<const uint8_t, 2>(in.data() + pos, 2));
    pos += 2;
  }
  // On any error, *used is left untouched.
  if (used) *used = pos;
  return out;
}

Status AddressParser::WriteAddressPort(common::buf::Buffer& out, const net::Address& a, net::Port port) const {
  // The port is big-endian: 443 gives the bytes 0x01, 0xBB.
  uint8_t pb[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  auto put = [&](std::span<const uint8_t> p) -> Status {
    Error err;
    out.Write(p, &err);
    return err;
  };
  Status st;
  // A Status that tests true holds an error, so each chain of puts stops at its first failure.
  if (port_first_ && (st = put(pb))) return st;
  // -1 marks a family this parser has no type byte for.
  int16_t type = family_to_byte_[static_cast<size_t>(a.Family())];
  if (type < 0)
    return Error::New(kCaller, "unknown address family" + std::to_string(static_cast<int>(a.Family())));
  uint8_t tb = static_cast<uint8_t>(type);
  if (a.IsIP()) {
    if ((st = put({&tb, 1})) || (st = put(a.IP()))) return st;
  } else {
    const auto& d = a.Domain();
    // The name length must fit in the single length byte.
    if (d.size() > 255) return Error::New(kCaller, "Super long domain is not supported: " + d);
    uint8_t len = static_cast<uint8_t>(d.size());
    if ((st = put({&tb, 1})) || (st = put({&len, 1})) ||
        (st = put({reinterpret_cast<const uint8_t*>(d.data()), d.size()})))
      return st;
  }
  if (!port_first_ && (st = put(pb))) return st;
  return {};
}

}  // namespace vexlo::common::protocol
