#pragma once
// The DNS client contract: every part of the engine that needs addresses for a domain asks
// the instance's DNS feature. Lookups are awaited on the caller's io thread.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/address.h"
#include "common/result.h"
#include "features/feature.h"

namespace vexlo::common::session {
struct ConnectionContext;
}

namespace vexlo::features::dns {

struct IPOption {
  bool ipv4_enable = false;
  bool ipv6_enable = false;
  bool fake_enable = false;
};

struct LookupResult {
  std::vector<common::net::Address> ips;
  uint32_t ttl = 0;  // seconds
};

class Client : public Feature {
 public:
  FeatureType Type() const final { return TypeOf<Client>(); }
  virtual asio::awaitable<Result<LookupResult>> LookupIP(std::string domain, IPOption option) = 0;
};

// Offered by a DNS client whose own queries travel as flows through the routing dispatcher:
// tells such a flow apart, so that a handler the router gives it to does not hand it back to
// the client (which would ask itself in a loop).
class OwnLinkVerifier {
 public:
  virtual ~OwnLinkVerifier() = default;
  virtual bool IsOwnLink(const common::session::ConnectionContext& ctx) const = 0;
};

}  // namespace vexlo::features::dns
