#pragma once
// The SOCKS 5 UDP datagram: RSV (2 bytes), FRAG (1), address, port, data.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buf/buffer.h"
#include "common/net/destination.h"
#include "common/result.h"

namespace vexlo::proxy::socks {

struct UDPRequest {
  common::net::Destination destination;  // network UDP
  size_t header_length = 0;      // the data start here
};

// Errors: "insufficient length of packet." (fewer than 5 bytes), "discarding fragmented
// payload." (FRAG other than 0), "failed to read UDP header" (a bad or cut address).
Result<UDPRequest> DecodeUDPPacket(std::span<const uint8_t> packet);

// The largest datagram a reply can be.
inline constexpr size_t kMaxUDPDatagram = 65535;

// A buffer holding [0, 0, 0] + the source's address and port + data, sized to fit. Data that
// would make the datagram longer than kMaxUDPDatagram give an error (the reply is dropped,
// never sent cut or empty).
Result<common::buf::BufferPtr> EncodeUDPPacket(const common::net::Destination& source, std::span<const uint8_t> data);

}  // namespace vexlo::proxy::socks
