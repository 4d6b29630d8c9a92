#pragma once
// Configuration record of the direct outbound ("freedom").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_or_domain.h"
#include "proxy/freedom/fragment.h"
#include "transport/internet/socket_config.h"

namespace vexlo::proxy::freedom {

// Redirect: a fixed address (empty: keep the target's) and/or port (0: keep the target's).
struct DestinationOverride {
  common::net::IPOrDomain address;
  uint32_t port = 0;
};

// A decoy datagram sent before the first UDP write.
struct Noise {
  uint64_t length_min = 0;
  uint64_t length_max = 0;
  uint64_t delay_min = 0;  // milliseconds
  uint64_t delay_max = 0;
  std::vector<uint8_t> packet;  // empty: random bytes of a random length
  std::string apply_to = "ip";  // "ip", "ipv4" or "ipv6"
};

struct Config {
  static constexpr std::string_view kTypeName = "fenk.proxy.freedom.Config";
  transport::internet::DomainStrategy domain_strategy = transport::internet::DomainStrategy::AS_IS;
  std::optional<DestinationOverride> destination_override;
  uint32_t user_level = 0;
  std::optional<Fragment> fragment;
  uint32_t proxy_protocol = 0;
  std::vector<Noise> noises;
};

}  // namespace vexlo::proxy::freedom
