#include "transport/internet/socket_config.h"

namespace vexlo::transport::internet {

StrategyBytes strategy_bytes(DomainStrategy s) {
  static constexpr StrategyBytes kTable[] = {
      {0, 0, 0}, {1, 0, 0}, {1, 4, 0}, {1, 6, 0}, {1, 4, 6}, {1, 6, 4},
      {2, 0, 0}, {2, 4, 0}, {2, 6, 0}, {2, 4, 6}, {2, 6, 4},
  };
  auto i = static_cast<int32_t>(s);
  if (i < 0 || i > 10) return {0, 0, 0};
  return kTable[i];
}

DomainStrategy GetDynamicStrategy(DomainStrategy s, uint8_t family) {
  if (family == 2) return s;
  if (s == DomainStrategy::USE_IP) return family == 0 ? DomainStrategy::USE_IP46 : DomainStrategy::USE_IP64;
  if (s == DomainStrategy::FORCE_IP) return family == 0 ? DomainStrategy::FORCE_IP46 : DomainStrategy::FORCE_IP64;
  return s;
}

}  // namespace vexlo::transport::internet
