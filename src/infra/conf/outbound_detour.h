/*
 * Holds one "outbounds" entry as read from the document, kept mostly raw until Build turns it into
 * handler configuration.
 */
#pragma once
// One entry of "outbounds".
#include <optional>
#include <string>

#include "core/config.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

// "proxySettings": chain through the outbound with this tag.
struct OutboundProxyConfig {
  std::string tag;
  // When set, the tag is used as the stream settings' dialer proxy instead of the sender's proxy
  // settings.
  bool transport_layer = false;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, OutboundProxyConfig& out);

struct OutboundDetourConfig {
  std::string protocol;
  std::optional<std::string> send_through;
  std::string tag;
  // When absent, the protocol settings are read from an empty object.
  std::optional<RawJSON> settings;
  std::optional<RawJSON> stream_settings;
  std::optional<OutboundProxyConfig> proxy_settings;
  std::optional<RawJSON> mux;
  std::string target_strategy;

  Result<core::OutboundHandlerConfig> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, OutboundDetourConfig& out);

}  // namespace vexlo::infra::conf
