/*
 * Holds the "policy" section as read from the document: optional per-level timeouts, statistics
 * switches and buffer size, plus system-wide statistics switches. Each part has a Build that
 * produces the policy configuration.
 */
#pragma once
// The "policy" section.
#include <cstdint>
#include <map>
#include <optional>

#include "app/policy/config.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct LevelPolicy {
  // A timeout left unset here is also left unset in the built policy; it is not set to zero.
  std::optional<uint32_t> handshake;      // seconds
  std::optional<uint32_t> conn_idle;
  std::optional<uint32_t> uplink_only;
  std::optional<uint32_t> downlink_only;
  bool stats_user_uplink = false;
  bool stats_user_downlink = false;
  bool stats_user_online = false;
  // Build multiplies this by 1024 and rejects values above 2097151.
  std::optional<int32_t> buffer_size;  // KiB; negative: no limit

  Result<app::policy::Policy> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, LevelPolicy& out);

struct SystemPolicyConfig {
  bool stats_inbound_uplink = false;
  bool stats_inbound_downlink = false;
  bool stats_outbound_uplink = false;
  bool stats_outbound_downlink = false;

  app::policy::SystemPolicy Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, SystemPolicyConfig& out);

struct PolicyConfig {
  // Keyed by the numeric level parsed from the member name, so levels are built in ascending
  // order.
  std::map<uint32_t, std::optional<LevelPolicy>> levels;  // a null level is skipped
  std::optional<SystemPolicyConfig> system;

  Result<app::policy::Config> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, PolicyConfig& out);

}  // namespace vexlo::infra::conf
