#pragma once
// The "dns" section.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dns/config.h"
#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct NameServerConfig {
  std::optional<Address> address;
  std::optional<Address> client_ip;
  uint16_t port = 0;
  bool skip_fallback = false;
  std::vector<std::string> domains, expected_ips, expect_ips, unexpected_ips;
  std::string query_strategy, tag;
  uint64_t timeout_ms = 0;
  std::optional<bool> disable_cache, serve_stale;
  std::optional<uint32_t> serve_expired_ttl;
  bool final_query = false;

  Result<app::dns::NameServerConfig> Build() const;
};
// A string (the address) or an object.
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, NameServerConfig& out);

struct DNSConfig {
  std::vector<NameServerConfig> servers;
  std::optional<RawJSON> hosts;
  std::optional<Address> client_ip;
  std::string tag, query_strategy;
  bool disable_cache = false, serve_stale = false;
  uint32_t serve_expired_ttl = 0;
  bool disable_fallback = false, disable_fallback_if_match = false, enable_parallel_query = false;
  bool use_system_hosts = false;

  Result<app::dns::Config> Build() const;
  // The same with the hosts file read from `system_hosts` instead of the platform's (tests).
  Result<app::dns::Config> Build(const std::string& system_hosts) const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, DNSConfig& out);

// "useip4", "use_ipv4", ... → the strategy; anything else USE_IP.
app::dns::QueryStrategy ParseQueryStrategy(std::string_view text);

// The section builder entered as the "dns" extension.
Result<common::serial::TypedMessage> BuildDNS(const RawJSON& section);

}  // namespace vexlo::infra::conf
