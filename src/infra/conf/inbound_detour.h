/*
 * Declares one decoded "inbounds" entry and its decoder. The raw JSON of its settings, stream
 * settings and sniffing is kept for Build to process.
 */
#pragma once
// One entry of "inbounds".
#include <optional>
#include <string>

#include "core/config.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct InboundDetourConfig {
  std::string protocol;
  // Required unless "listen" is a local socket or the protocol is tun.
  std::optional<PortList> port_list;  // "port"
  std::optional<Address> listen_on;   // "listen"
  std::optional<RawJSON> settings;
  std::string tag;
  std::optional<RawJSON> stream_settings;
  std::optional<RawJSON> sniffing;

  Result<core::InboundHandlerConfig> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, InboundDetourConfig& out);

}  // namespace vexlo::infra::conf
