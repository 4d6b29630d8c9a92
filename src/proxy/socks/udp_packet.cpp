/*
 * Converts SOCKS 5 UDP datagrams to and from bytes: decoding checks the fixed fields, parses the
 * destination and reports where the data begin; encoding writes a zero header, the reply's source
 * endpoint and the data into one buffer.
 */
#include "proxy/socks/udp_packet.h"

#include "common/protocol/address_parser.h"

namespace vexlo::proxy::socks {

namespace {
constexpr std::string_view kPackage = "proxy/socks";
}

Result<UDPRequest> DecodeUDPPacket(std::span<const uint8_t> packet) {
  // Five bytes are RSV, FRAG and at least two address bytes; shorter input is rejected before the
  // address parser runs.
  if (packet.size() < 5) return Error::New(kPackage, "insufficient length of packet.");
  if (packet[2] != 0) return Error::New(kPackage, "discarding fragmented payload.");
  size_t used = 0;
  // The address starts after RSV and FRAG, and `used` counts its type, address and port bytes. For
  // IPv4 that is 1 + 4 + 2 = 7, so header_length is 10.
  auto ap = common::protocol::AddressParser::socks().parse(packet.subspan(3), &used);
  if (!ap) return Error::New(kPackage, "failed to read UDP header").Base(ap.error());
  return UDPRequest{common::net::UDPDestination(ap->address, ap->port), 3 + used};
}

Result<common::buf::BufferPtr> EncodeUDPPacket(const common::net::Destination& source, std::span<const uint8_t> data) {
  // Type byte + (a length byte and) at most 255 address bytes + port.
  size_t header_max = 3 + 1 + 1 + 255 + 2;
  auto b = common::buf::Buffer::NewWithSize(header_max + data.size());
  const uint8_t head[3] = {0, 0, 0};
  b->Write(std::span<const uint8_t>(head, 3));
  if (auto e = common::protocol::AddressParser::socks().WriteAddressPort(*b, source.address, source.port))
    return Error::New(kPackage, "failed to write UDP header").Base(e);
  // The limit is checked after the header is written, so it covers the whole datagram; oversize
  // data return an error and nothing is written.
  if (static_cast<size_t>(b->Len()) + data.size() > kMaxUDPDatagram)
    return Error::New(kPackage, "UDP response too large: " + std::to_string(data.size()) + " bytes");
  b->Write(data);
  return b;
}

}  // namespace vexlo::proxy::socks
