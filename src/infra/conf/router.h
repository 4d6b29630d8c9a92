#pragma once
// The "routing" section: rules, balancers and the domain strategy, and the text syntax of
// the rules' domain and IP entries.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/router/config.h"
#include "common/geodata/geodata.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

// The domains of one entry of a rule's "domain" list: "geosite:CODE[@attr...]",
// "ext:FILE:CODE[@attr...]" (or "ext-domain:"), "regexp:", "domain:", "full:", "keyword:",
// "dotless:[TEXT]", or a plain keyword.
Result<std::vector<common::geodata::Domain>> ParseDomainRule(common::geodata::Loader& loader, std::string_view entry);

// The IP lists of a rule's "ip", "sourceIP" or "localIP" list: "geoip:[!]CODE",
// "ext:FILE:[!]CODE" (or "ext-ip:"), and addresses with an optional "/" mask (gathered into
// one list after the named ones).
Result<app::router::GeoIPList> ToCidrList(common::geodata::Loader& loader, const std::vector<std::string>& entries);

// A duration text such as "300ms", "1.5s" or "1h2m" (units ns, us, µs, ms, s, m, h), in
// nanoseconds.
std::optional<int64_t> ParseDuration(std::string_view text);

// Builds the router's record from the "routing" section.
Result<app::router::Config> BuildRouterConfig(const RawJSON& section);

// Sets the "routing" section builder.
void RegisterRouterBuilder();

}  // namespace vexlo::infra::conf
