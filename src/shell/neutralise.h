#pragma once
// What the root service takes from a document that any local user may send: nothing that
// makes it write or read files of the user's choosing, or listen or call out on the user's
// behalf.
#include <string>
#include <vector>

#include "common/json/json.h"

namespace vexlo::shell {

// Changes `doc` (the document's top-level object) in place and returns one log line per
// change: "log" file paths removed (the engine logs through the service), "api", "metrics"
// and "reverse" dropped, rule webhooks dropped, "ext:" geo files that are not plain names
// inside the asset folder dropped from their lists. The inbounds are the tunnel's own.
std::vector<std::string> neutralise(common::json::Value& doc);

}  // namespace vexlo::shell
