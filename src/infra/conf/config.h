#pragma once
// The configuration document: its top-level sections and how they become the engine's
// Config.
#include <optional>
#include <vector>

#include "core/config.h"
#include "infra/conf/decoder.h"
#include "infra/conf/inbound_detour.h"
#include "infra/conf/log.h"
#include "infra/conf/outbound_detour.h"
#include "infra/conf/policy.h"
#include "infra/conf/version.h"

namespace vexlo::infra::conf {

struct Config {
  std::optional<RawJSON> transport;  // must be absent or an empty object
  std::optional<LogConfig> log;
  std::optional<RawJSON> routing;
  std::optional<RawJSON> dns;
  std::vector<InboundDetourConfig> inbounds;
  std::vector<OutboundDetourConfig> outbounds;
  std::optional<PolicyConfig> policy;
  std::optional<RawJSON> api;
  std::optional<RawJSON> metrics;
  std::optional<RawJSON> stats;
  std::optional<RawJSON> reverse;
  std::optional<RawJSON> fake_dns;  // object or list
  std::optional<RawJSON> observatory;
  std::optional<RawJSON> burst_observatory;
  std::optional<VersionConfig> version;

  // Builds the engine's Config: the apps in their order, then every inbound and outbound.
  Result<core::Config> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, Config& out);

}  // namespace vexlo::infra::conf
