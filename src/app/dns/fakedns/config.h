#pragma once
// Configuration records of fake DNS: address pools handed out for names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::app::dns::fakedns {

struct FakeDnsPool {
  static constexpr std::string_view kTypeName = "fenk.app.dns.fakedns.FakeDnsPool";
  std::string ip_pool;   // a network in CIDR notation, such as 198.18.0.0/15
  int64_t lru_size = 0;  // how many name-to-address bindings are remembered (at least 1)
};

struct FakeDnsPoolMulti {
  static constexpr std::string_view kTypeName = "fenk.app.dns.fakedns.FakeDnsPoolMulti";
  std::vector<FakeDnsPool> pools;
};

// The pools used when a "fakedns" name server has none configured.
inline constexpr std::string_view kDefaultPoolV4 = "198.18.0.0/15";
inline constexpr std::string_view kDefaultPoolV6 = "fc00::/18";

}  // namespace vexlo::app::dns::fakedns
