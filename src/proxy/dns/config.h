#pragma once
// Configuration record of the DNS outbound ("dns").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_or_domain.h"

namespace vexlo::proxy::dns {

struct Config {
  static constexpr std::string_view kTypeName = "fenk.proxy.dns.Config";
  // Overrides of the server: an address (none when empty), a port (0: none), a network
  // (Unknown: none). The flow's own destination fills what is not overridden.
  common::net::Endpoint server;
  uint32_t user_level = 0;
  std::string non_ip_query;  // "reject" (also when empty), "drop" or "skip"
  std::vector<int32_t> block_types;
};

}  // namespace vexlo::proxy::dns
