/*
 * Plain configuration records for the DNS feature, with no behaviour of their own. A Config lists
 * the name servers, the static host mappings and the global switches. Each NameServerConfig
 * carries its own address, domain rules, address filters and optional cache settings. The enums
 * have fixed numeric values.
 */
#pragma once
// Configuration records of the DNS feature.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/geodata.h"
#include "common/net/address.h"

namespace vexlo::app::dns {

enum class QueryStrategy : uint8_t { USE_IP = 0, USE_IP4 = 1, USE_IP6 = 2, USE_SYS = 3 };
// dns.cpp maps these onto matcher types: Subdomain to Domain, Keyword to Substr, Regex to Regex,
// and Full or any other value to Full.
enum class DomainMatchingType : uint8_t { Full = 0, Subdomain = 1, Keyword = 2, Regex = 3 };

struct PriorityDomain {
  DomainMatchingType type = DomainMatchingType::Full;
  std::string domain;
};

// A rule as written and the number of priority domains it produced.
struct OriginalRule {
  std::string rule;
  uint32_t size = 0;
};

using GeoIPList = std::vector<std::shared_ptr<const common::geodata::GeoIP>>;

struct NameServerConfig {
  static constexpr std::string_view kTypeName = "fenk.app.dns.NameServer";
  std::string address;  // an IP, a host name, "localhost", or a URL
  uint16_t port = 0;
  std::optional<common::net::Address> client_ip;
  bool skip_fallback = false;
  QueryStrategy query_strategy = QueryStrategy::USE_IP;
  std::string tag;
  uint64_t timeout_ms = 0;  // 0: 4000
  std::optional<bool> disable_cache, serve_stale;
  std::optional<uint32_t> serve_expired_ttl;
  bool final_query = false;
  uint32_t policy_id = 0;
  std::vector<PriorityDomain> prioritized_domain;
  std::vector<OriginalRule> original_rules;
  GeoIPList expected_geoip, unexpected_geoip;
  bool act_prior = false, act_unprior = false;
};

struct HostConfig {
  DomainMatchingType type = DomainMatchingType::Full;
  std::string domain;
  std::vector<common::net::Address> ip;
  std::string proxied_domain;
};

struct Config {
  static constexpr std::string_view kTypeName = "fenk.app.dns.Config";
  std::vector<NameServerConfig> name_server;
  std::optional<common::net::Address> client_ip;
  std::vector<HostConfig> static_hosts;
  std::string tag;
  bool disable_cache = false, serve_stale = false;
  uint32_t serve_expired_ttl = 0;
  QueryStrategy query_strategy = QueryStrategy::USE_IP;
  bool disable_fallback = false, disable_fallback_if_match = false, enable_parallel_query = false;
};

}  // namespace vexlo::app::dns
