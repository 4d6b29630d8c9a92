#pragma once
// An inbound's "sniffing" object.
#include <optional>

#include "app/proxyman/config.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct SniffingConfig {
  bool enabled = false;
  std::optional<StringList> dest_override;
  std::optional<StringList> domains_excluded;
  bool metadata_only = false;
  bool route_only = false;

  // "destOverride" values (case-insensitive): "http"; "tls", "ssl", "https" (as "tls");
  // "quic"; "fakedns", "fakedns+others" (as "fakedns"); others fail with "unknown protocol: ".
  // "domainsExcluded": plain entries are lower-cased, "regexp:" patterns kept as written.
  Result<app::proxyman::SniffingConfig> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, SniffingConfig& out);

// The builder set into Extensions().sniffing.
Result<app::proxyman::SniffingConfig> BuildSniffing(const RawJSON& sniffing);

}  // namespace vexlo::infra::conf
