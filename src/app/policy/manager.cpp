/*
 * Turns policy configuration into session and system policies. The constructor copies the level
 * map and the system statistics switches, and ForLevel converts a level's record on each call.
 */
#include "app/policy/manager.h"

namespace vexlo::app::policy {

features::policy::Session ToSession(const Policy& p) {
  // Starts from the built-in defaults, so only the fields present in the record change.
  auto s = features::policy::SessionDefault();
  if (p.timeout) {
    auto set = [](std::chrono::seconds& out, const std::optional<Second>& v) {
      if (v) out = std::chrono::seconds(v->value);
    };
    set(s.Timeouts.Handshake, p.timeout->handshake);
    set(s.Timeouts.ConnectionIdle, p.timeout->connection_idle);
    set(s.Timeouts.UplinkOnly, p.timeout->uplink_only);
    set(s.Timeouts.DownlinkOnly, p.timeout->downlink_only);
  }
  if (p.stats) {
    s.Stats.UserUplink = p.stats->user_uplink;
    s.Stats.UserDownlink = p.stats->user_downlink;
    s.Stats.UserOnline = p.stats->user_online;
  }
  if (p.buffer) s.Buffer.PerConnection = p.buffer->connection;
  return s;
}

Instance::Instance(const Config& config) : levels_(config.level) {
  // Without a system statistics block, system_ stays default-constructed.
  if (config.system && config.system->stats) {
    const auto& st = *config.system->stats;
    system_.Stats.InboundUplink = st.inbound_uplink;
    system_.Stats.InboundDownlink = st.inbound_downlink;
    system_.Stats.OutboundUplink = st.outbound_uplink;
    system_.Stats.OutboundDownlink = st.outbound_downlink;
  }
}

features::policy::Session Instance::ForLevel(uint32_t level) const {
  auto it = levels_.find(level);
  if (it == levels_.end()) return features::policy::SessionDefault();
  // Converted anew on every call; nothing is cached.
  return ToSession(it->second);
}

}  // namespace vexlo::app::policy
