#pragma once
// Connection policies by user level, and the policy manager contract.
#include <chrono>
#include <cstdint>

#include "features/feature.h"

namespace vexlo::features::policy {

struct TimeoutPolicy {
  std::chrono::seconds Handshake{60};       // bound on reading an inbound request
  std::chrono::seconds ConnectionIdle{300};  // no traffic in either direction
  std::chrono::seconds UplinkOnly{1};        // idle limit once the downlink has ended
  std::chrono::seconds DownlinkOnly{1};      // idle limit once the uplink has ended
};

struct StatsPolicy {
  bool UserUplink = false;
  bool UserDownlink = false;
  bool UserOnline = false;
};

struct BufferPolicy {
  int32_t PerConnection = 0;  // bytes; negative: no limit
};

// The policy of one user level.
struct Session {
  TimeoutPolicy Timeouts;
  StatsPolicy Stats;
  BufferPolicy Buffer;
};

struct SystemStats {
  bool InboundUplink = false;
  bool InboundDownlink = false;
  bool OutboundUplink = false;
  bool OutboundDownlink = false;
};

struct System {
  SystemStats Stats;
};

// Per-connection buffer size from the setting fenk.ray.buffer.size (MiB): unset or not a
// number gives 512 KiB, 0 gives -1 (no limit), N gives N MiB. Sizes beyond the 32-bit
// range are held at the largest 32-bit size, never turned into "no limit".
int32_t DefaultBufferSize();

// The built-in policy of every level: the time-outs above, no statistics, the default
// buffer size.
Session SessionDefault();

class Manager : public Feature {
 public:
  FeatureType Type() const final { return TypeOf<Manager>(); }
  virtual Session ForLevel(uint32_t level) const = 0;
  virtual System ForSystem() const = 0;
};

// The policy used when the document has no "policy" section: the built-in policy of every
// level, except that level 1 idles out after 600 s.
class DefaultManager final : public Manager {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  Session ForLevel(uint32_t level) const override;
  System ForSystem() const override { return {}; }
};

}  // namespace vexlo::features::policy
