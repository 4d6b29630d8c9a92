/*
 * Plain records that hold the router's configuration: the domain strategy, the ordered routing
 * rules and the balancer definitions, with no logic of their own.
 */
#pragma once
// The router's configuration records.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/geodata.h"
#include "common/net/network.h"
#include "common/net/port.h"

namespace vexlo::app::router {

// The enumerators carry fixed numbers and leave 1 unused; Router::Init rejects any other value as
// an unknown strategy.
enum class DomainStrategy : int32_t { AsIs = 0, IpIfNonMatch = 2, IpOnDemand = 3 };

struct WebhookConfig {
  std::string url;
  uint32_t deduplication = 0;  // seconds
  std::map<std::string, std::string> headers;
};

using GeoIPList = std::vector<std::shared_ptr<const common::geodata::GeoIP>>;

struct RoutingRule {
  std::string tag;            // outbound tag, or
  // Router::Init consults balancing_tag only when tag is empty, and an unknown balancer name then
  // fails Init.
  std::string balancing_tag;  // the balancer to ask
  // The name RemoveRule looks for; rules with an empty rule_tag can never be removed.
  std::string rule_tag;
  std::vector<common::geodata::Domain> domain;
  GeoIPList geoip;
  // An absent port list adds no port condition; a present one adds a condition even when it is
  // empty.
  std::optional<common::net::PortList> port_list;
  std::vector<common::net::Network> networks;
  GeoIPList source_geoip;
  std::optional<common::net::PortList> source_port_list;
  std::vector<std::string> user_email;
  std::vector<std::string> inbound_tag;
  std::vector<std::string> protocol;
  // Keys match without regard to case; values are RE2 patterns that must partially match.
  std::map<std::string, std::string> attributes;
  GeoIPList local_geoip;
  std::optional<common::net::PortList> local_port_list;
  std::optional<common::net::PortList> vless_route_list;
  std::vector<std::string> process;
  std::optional<WebhookConfig> webhook;
};

// One cost entry for least-load weights; the first entry matching a tag gives that tag its value.
struct StrategyWeight {
  bool regexp = false;
  std::string match;
  float value = 0;
};

struct StrategyLeastLoadConfig {
  std::vector<StrategyWeight> costs;
  std::vector<int64_t> baselines;  // nanoseconds
  int32_t expected = 0;
  int64_t max_rtt = 0;  // nanoseconds
  float tolerance = 0;
};

struct BalancingRule {
  std::string tag;
  std::vector<std::string> outbound_selector;
  std::string strategy;
  std::optional<StrategyLeastLoadConfig> strategy_settings;
  std::string fallback_tag;
};

struct Config {
  static constexpr std::string_view kTypeName = "fenk.app.router.Config";
  DomainStrategy domain_strategy = DomainStrategy::AsIs;
  // Order matters: the router takes the first rule whose conditions all apply.
  std::vector<RoutingRule> rule;
  // Built before the rules; a repeated tag replaces the earlier balancer in the router's map.
  std::vector<BalancingRule> balancing_rule;
};

}  // namespace vexlo::app::router
