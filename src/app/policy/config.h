/*
 * Plain configuration records for the policy feature, read by app/policy/manager.cpp: per-level
 * session policies keyed by level, and an optional block of system statistics switches.
 */
#pragma once
// Configuration records of the policy feature.
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace vexlo::app::policy {

struct Second {
  static constexpr std::string_view kTypeName = "fenk.app.policy.Second";
  uint32_t value = 0;
};

struct Policy {
  static constexpr std::string_view kTypeName = "fenk.app.policy.Policy";
  struct Timeout {
    // An absent timeout keeps the built-in session default; a present one replaces it with that
    // many seconds.
    std::optional<Second> handshake;
    std::optional<Second> connection_idle;
    std::optional<Second> uplink_only;
    std::optional<Second> downlink_only;
  };
  // When present, the whole block replaces all three switches, false values included.
  struct Stats {
    bool user_uplink = false;
    bool user_downlink = false;
    bool user_online = false;
  };
  struct Buffer {
    int32_t connection = 0;  // bytes; negative: no limit
  };
  std::optional<Timeout> timeout;
  std::optional<Stats> stats;
  std::optional<Buffer> buffer;
};

struct SystemPolicy {
  static constexpr std::string_view kTypeName = "fenk.app.policy.SystemPolicy";
  struct Stats {
    bool inbound_uplink = false;
    bool inbound_downlink = false;
    bool outbound_uplink = false;
    bool outbound_downlink = false;
  };
  std::optional<Stats> stats;
};

struct Config {
  static constexpr std::string_view kTypeName = "fenk.app.policy.Config";
  // Levels missing from the map get exactly the built-in session policy.
  std::map<uint32_t, Policy> level;
  std::optional<SystemPolicy> system;
};

}  // namespace vexlo::app::policy
