#pragma once
// The traffic counters of a handler: "inbound>>>TAG>>>traffic>>>uplink" and "...downlink"
// (or "outbound>>>..."), made only when the system policy asks for them and the statistics
// feature keeps counters. Handlers without a tag get none.
#include <memory>
#include <string>

#include "common/buf/io.h"
#include "common/value_context.h"

namespace vexlo::app::proxyman {

struct TrafficCounters {
  std::shared_ptr<common::buf::StatCounter> uplink;
  std::shared_ptr<common::buf::StatCounter> downlink;
};

TrafficCounters GetTrafficCounters(const common::ValueContext& ctx, const std::string& tag, bool inbound);

}  // namespace vexlo::app::proxyman
