#pragma once
// Configuration records for addresses and endpoints.
#include <cstdint>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/net/network.h"

namespace vexlo::common::net {

// One of `ip` (4 or 16 bytes) or `domain`.
struct IPOrDomain {
  std::vector<uint8_t> ip;
  std::string domain;

  // The address; an `ip` of another length than 4 or 16, or neither field set, gives nothing.
  std::optional<Address> AsAddress() const;
  friend bool operator==(const IPOrDomain&, const IPOrDomain&) = default;
};

IPOrDomain NewIPOrDomain(const Address& a);

struct Endpoint {
  Network network = Network::Unknown;
  IPOrDomain address;
  uint32_t port = 0;
  // A destination; the port must fit in 16 bits.
  Result<Destination> AsDestination() const;
};

}  // namespace vexlo::common::net
