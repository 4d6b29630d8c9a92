#pragma once
// Whether a sniffed domain may replace (or, route-only, extend) a connection's destination.
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/sniff_result.h"
#include "common/session/session.h"

namespace vexlo::app::dispatcher {

// True when `domain` is listed in `excluded`: plain entries are compared with the lower-cased
// domain; "regexp:" entries are searched in it (each pattern is compiled once per process; a
// pattern that does not compile is logged once and never matches).
bool DomainExcluded(std::string_view domain, const std::vector<std::string>& excluded);

// An empty domain or an excluded one never overrides; otherwise the sniffed protocol must
// begin with one of the requested protocols, or one of them with it ("http" and "http1").
bool ShouldOverride(const common::protocol::SniffResult& result, const common::session::SniffingRequest& request);

}  // namespace vexlo::app::dispatcher
