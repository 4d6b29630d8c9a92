/*
 * Finds or registers named counters in the statistics feature and wraps each as a buffer stat
 * counter, so buffer code adds to the statistics directly. A direction gets a counter only when
 * the system policy enables it.
 */
#include "app/proxyman/traffic_counters.h"

#include "core/instance.h"
#include "features/policy/policy.h"
#include "features/stats/manager.h"

namespace vexlo::app::proxyman {

namespace {

class StatsCounter final : public common::buf::StatCounter {
 public:
  explicit StatsCounter(std::shared_ptr<features::stats::Counter> c) : c_(std::move(c)) {}
  int64_t Add(int64_t delta) override { return c_->Add(delta); }

 private:
  std::shared_ptr<features::stats::Counter> c_;
};

// An existing counter of the same name is reused, so two handlers with the same tag share one. A
// failed registration leaves the field null instead of failing.
std::shared_ptr<common::buf::StatCounter> GetOrRegister(features::stats::Manager& m, const std::string& name) {
  auto c = m.GetCounter(name);
  if (!c) {
    auto r = m.RegisterCounter(name);
    if (!r) return nullptr;
    c = *r;
  }
  return std::make_shared<StatsCounter>(std::move(c));
}

}  // namespace

TrafficCounters GetTrafficCounters(const common::ValueContext& ctx, const std::string& tag, bool inbound) {
  TrafficCounters out;
  if (tag.empty()) return out;
  auto instance = core::FromContext(ctx);
  auto policy = instance->GetFeature<features::policy::Manager>();
  auto stats = instance->GetFeature<features::stats::Manager>();
  if (!policy || !stats) return out;
  auto system = policy->ForSystem().Stats;
  bool up = inbound ? system.InboundUplink : system.OutboundUplink;
  bool down = inbound ? system.InboundDownlink : system.OutboundDownlink;
  // E.g. outbound tag "px" gives "outbound>>>px>>>traffic>>>uplink" and "...downlink".
  std::string prefix = std::string(inbound ? "inbound" : "outbound") + ">>>" + tag + ">>>traffic>>>";
  if (up) out.uplink = GetOrRegister(*stats, prefix + "uplink");
  if (down) out.downlink = GetOrRegister(*stats, prefix + "downlink");
  return out;
}

}  // namespace vexlo::app::proxyman
