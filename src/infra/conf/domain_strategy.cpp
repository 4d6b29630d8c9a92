/*
 * Maps a domain strategy name from the document to its enum. The name is lower-cased and then
 * checked against a fixed table one entry at a time, so "UseIPv4" and "useipv4" both give USE_IP4.
 */
#include "infra/conf/domain_strategy.h"

#include <utility>

#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

std::optional<transport::internet::DomainStrategy> DomainStrategyFromName(std::string_view name) {
  using transport::internet::DomainStrategy;
  // The empty name maps to AS_IS, so an omitted strategy gives AS_IS. The table is static and is
  // built only once.
  static const std::pair<std::string_view, DomainStrategy> kTable[] = {
      {"", DomainStrategy::AS_IS},
      {"asis", DomainStrategy::AS_IS},
      {"useip", DomainStrategy::USE_IP},
      {"useipv4", DomainStrategy::USE_IP4},
      {"useipv6", DomainStrategy::USE_IP6},
      {"useipv4v6", DomainStrategy::USE_IP46},
      {"useipv6v4", DomainStrategy::USE_IP64},
      {"forceip", DomainStrategy::FORCE_IP},
      {"forceipv4", DomainStrategy::FORCE_IP4},
      {"forceipv6", DomainStrategy::FORCE_IP6},
      {"forceipv4v6", DomainStrategy::FORCE_IP46},
      {"forceipv6v4", DomainStrategy::FORCE_IP64},
  };
  std::string key = ToLower(name);
  for (const auto& [n, strategy] : kTable)
    if (key == n) return strategy;
  // An unmatched name, such as "use_ipv4", yields nothing, and the caller reports the error.
  return std::nullopt;
}

}  // namespace vexlo::infra::conf
