#pragma once
// "rawSettings" / "tcpSettings" and their "header" object (the HTTP header camouflage).
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

// The default "Host" values of a camouflage request (one is picked per connection).
inline const std::vector<std::string> kDefaultCamouflageHosts = {"www.bing.com", "www.apple.com"};

// A tcp Config of transport/internet/tcp from a "rawSettings" / "tcpSettings" object.
Result<common::serial::TypedMessage> BuildTCPSettings(const RawJSON& settings);

// A header record from a "header" object, chosen by its "type": "none" or "http". Failures
// come as "invalid TCP header config" with the cause.
Result<common::serial::TypedMessage> BuildTCPHeader(const RawJSON& header);

}  // namespace vexlo::infra::conf
