/*
 * Reads the "policy" section, made up of per-user-level policies and system statistics switches,
 * and builds the policy configuration from it. Level keys are parsed here from the object's member
 * names, because they are numbers written as text.
 */
#include "infra/conf/policy.h"

#include <charconv>
#include <limits>

namespace vexlo::infra::conf {

namespace {

// The user levels: decimal unsigned 32-bit keys.
Status DecodeLevels(Decoder& d, const vexlo::common::json::Value& v, std::map<uint32_t, std::optional<LevelPolicy>>& out) {
  // A key must be made entirely of decimal digits and fit in 32 bits: "-1", "+1", " 1" and
  // "4294967296" fail, while "01" is accepted as level 1. A later key for the same level replaces
  // the earlier one. `out` is replaced only after every level has decoded.
  if (!v.IsObject()) return d.Mismatch(v, "a map of user levels");
  std::map<uint32_t, std::optional<LevelPolicy>> levels;
  for (const auto& m : v.members()) {
    uint32_t level = 0;
    const std::string& k = m.key;
    auto r = std::from_chars(k.data(), k.data() + k.size(), level);
    if (k.empty() || r.ec != std::errc() || r.ptr != k.data() + k.size())
      return d.Mismatch(m.value, "user level " + k + " (a level is an unsigned 32-bit number)");
    std::optional<LevelPolicy> p;
    if (auto err = Decode(d, m.value, p)) return err;
    levels.insert_or_assign(level, std::move(p));
  }
  out = std::move(levels);
  return {};
}

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, LevelPolicy& out) {
  return ObjectReader(d, v)("handshake", out.handshake)("connIdle", out.conn_idle)("uplinkOnly", out.uplink_only)(
             "downlinkOnly", out.downlink_only)("statsUserUplink", out.stats_user_uplink)(
             "statsUserDownlink", out.stats_user_downlink)("statsUserOnline", out.stats_user_online)(
             "bufferSize", out.buffer_size)
      .Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, SystemPolicyConfig& out) {
  return ObjectReader(d, v)("statsInboundUplink", out.stats_inbound_uplink)(
             "statsInboundDownlink", out.stats_inbound_downlink)("statsOutboundUplink", out.stats_outbound_uplink)(
             "statsOutboundDownlink", out.stats_outbound_downlink)
      .Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, PolicyConfig& out) {
  ObjectReader r(d, v);
  // Levels are decoded by hand because their keys are numbers. The resulting status is given to
  // the reader through Fail before Done.
  if (const auto* levels = r.Find("levels")) r.Fail(DecodeLevels(d, *levels, out.levels));
  r("system", out.system);
  return r.Done();
}

Result<app::policy::Policy> LevelPolicy::Build() const {
  app::policy::Policy p;
  app::policy::Policy::Timeout t;
  // A timeout left unset stays unset instead of becoming zero seconds.
  auto second = [](const std::optional<uint32_t>& v) -> std::optional<app::policy::Second> {
    if (!v) return std::nullopt;
    return app::policy::Second{*v};
  };
  t.handshake = second(handshake);
  t.connection_idle = second(conn_idle);
  t.uplink_only = second(uplink_only);
  t.downlink_only = second(downlink_only);
  p.timeout = t;
  p.stats = app::policy::Policy::Stats{stats_user_uplink, stats_user_downlink, stats_user_online};
  if (buffer_size) {
    int32_t kib = *buffer_size;
    // Every negative size maps to -1, the one value used for no limit.
    if (kib < 0) {
      p.buffer = app::policy::Policy::Buffer{-1};
    } else {
      // A size that does not fit in 32 bits must not wrap into "no limit".
      if (kib > std::numeric_limits<int32_t>::max() / 1024)
        return Error::New(kPackage, "bufferSize " + std::to_string(kib) + " KiB is too large (at most " +
                                        std::to_string(std::numeric_limits<int32_t>::max() / 1024) + ")");
      // Within the limit checked above the product fits: 2097151 KiB, the most allowed (2147483647
      // / 1024), gives 2147482624 bytes.
      p.buffer = app::policy::Policy::Buffer{kib * 1024};
    }
  }
  return p;
}

app::policy::SystemPolicy SystemPolicyConfig::Build() const {
  return app::policy::SystemPolicy{app::policy::SystemPolicy::Stats{stats_inbound_uplink, stats_inbound_downlink,
                                                                    stats_outbound_uplink, stats_outbound_downlink}};
}

Result<app::policy::Config> PolicyConfig::Build() const {
  app::policy::Config c;
  for (const auto& [level, p] : levels) {
    // Null levels are skipped. Levels are built in ascending order, and the first failure aborts
    // the whole build.
    if (!p) continue;
    auto built = p->Build();
    if (!built) return built.error();
    c.level.emplace(level, std::move(*built));
  }
  if (system) c.system = system->Build();
  return c;
}

}  // namespace vexlo::infra::conf
