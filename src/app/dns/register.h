#pragma once
#include <memory>

#include "app/dns/config.h"
#include "common/result.h"

namespace vexlo::app::dns {

class DNS;
// The feature for a configuration.
Result<std::shared_ptr<DNS>> New(const Config& config);

// Enters the DNS feature's records and its creator.
Status Register();

}  // namespace vexlo::app::dns
