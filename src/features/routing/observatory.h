#pragma once
// The outbound observatory contract: what the balancers learn of each outbound's health.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "features/feature.h"

namespace vexlo::features::routing {

struct HealthPingStats {
  int64_t average_ns = 0;
  int64_t deviation_ns = 0;
  uint32_t all = 0;
  uint32_t fail = 0;
};

struct OutboundStatus {
  std::string outbound_tag;
  bool alive = false;
  int64_t delay_ms = 0;
  std::optional<HealthPingStats> health_ping;
};

class Observatory : public Feature {
 public:
  FeatureType Type() const final { return TypeOf<Observatory>(); }
  virtual Result<std::vector<OutboundStatus>> GetObservation() = 0;
};

}  // namespace vexlo::features::routing
