/*
 * Encodes and decodes mux frame metadata. WriteTo appends a placeholder length, the fixed header
 * and, depending on status and endpoint, an address block, then patches the length. Parse reads
 * the same layout back, using ParseEndpoint for the address block.
 */
#include "common/mux/frame.h"

#include "common/buf/io_errors.h"
#include "common/protocol/address_parser.h"

namespace vexlo::common::mux {

namespace {

constexpr std::string_view kPackage = "common/mux";
constexpr uint8_t kNetworkTCP = 0x01;
constexpr uint8_t kNetworkUDP = 0x02;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// Writes the network byte, then the address and port in the layout of the vless address parser.
Status PutEndpoint(buf::Buffer& b, uint8_t network, const net::Destination& d) {
  if (auto st = b.WriteByte(network)) return st;
  return protocol::AddressParser::vless().WriteAddressPort(b, d.address, d.port);
}

}  // namespace

Status FrameMetadata::WriteTo(buf::Buffer& b, const std::optional<net::Destination>& endpoint) const {
  int32_t start = b.Len();
  // The first two bytes hold the length's place; they are filled in at the end, once the size is
  // known.
  uint8_t head[6] = {0, 0, static_cast<uint8_t>(session_id >> 8), static_cast<uint8_t>(session_id),
                     static_cast<uint8_t>(status), option};
  Error e;
  b.Write(head, &e);
  if (e) return e;
  if (status == SessionStatus::New) {
    if (auto st = PutEndpoint(b, target.network == net::Network::UDP ? kNetworkUDP : kNetworkTCP, target)) return st;
    if (endpoint) {
      b.Write(global_id, &e);
      if (e) return e;
    }
  } else if (endpoint) {
    if (auto st = PutEndpoint(b, kNetworkUDP, *endpoint)) return st;
  }
  // The length excludes its own two bytes: a Keep frame without an endpoint gives 6 - 2 = 4.
  int32_t len = b.Len() - start - 2;
  b.SetByte(start, static_cast<uint8_t>(len >> 8));
  b.SetByte(start + 1, static_cast<uint8_t>(len));
  return {};
}

Result<net::Destination> ParseEndpoint(std::span<const uint8_t> in, size_t* used) {
  // *used is set only on success. Empty input is an unexpected end of stream, and an unknown first
  // byte is an error that names it.
  if (in.empty()) return buf::UnexpectedEof();
  net::Network network;
  if (in[0] == kNetworkTCP) network = net::Network::TCP;
  else if (in[0] == kNetworkUDP) network = net::Network::UDP;
  else return err("unknown network type: " + std::to_string(in[0]));
  size_t n = 0;
  auto ap = protocol::AddressParser::vless().parse(in.subspan(1), &n);
  if (!ap) return err("failed to parse address and port").Base(ap.error());
  *used = 1 + n;
  return net::Destination{ap->address, ap->port, network};
}

Result<FrameMetadata> FrameMetadata::Parse(std::span<const uint8_t> meta) {
  if (meta.size() < 4) return err("insufficient buffer: " + std::to_string(meta.size()));
  FrameMetadata m;
  m.session_id = static_cast<uint16_t>(meta[0] << 8 | meta[1]);
  m.status = static_cast<SessionStatus>(meta[2]);
  m.option = meta[3];
  // A Keep frame names a target only when its fifth byte is the UDP network byte; End and
  // KeepAlive frames never do.
  bool names_target = m.status == SessionStatus::New || (m.status == SessionStatus::Keep && meta.size() > 4 && meta[4] == kNetworkUDP);
  if (!names_target) return m;
  if (meta.size() < 8) return err("insufficient buffer: " + std::to_string(meta.size()));
  size_t used = 0;
  auto target = ParseEndpoint(meta.subspan(4), &used);
  if (!target) return target.error();
  m.target = *target;
  size_t at = 4 + used;
  // The global ID is read only for a New frame carrying data to a UDP target with eight bytes left
  // after the target. Otherwise it keeps its default value.
  if (m.status == SessionStatus::New && (m.option & kOptionData) && m.target.network == net::Network::UDP &&
      meta.size() - at >= m.global_id.size())
    std::copy_n(meta.begin() + static_cast<std::ptrdiff_t>(at), m.global_id.size(), m.global_id.begin());
  return m;
}

}  // namespace vexlo::common::mux
