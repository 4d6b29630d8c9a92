#pragma once
// The domain strategy names of the document ("asis", "useip", ... "forceipv6v4").
#include <optional>
#include <string_view>

#include "transport/internet/domain_strategy.h"

namespace vexlo::infra::conf {

// Compared after lower-casing; "" is AS_IS. Nothing for an unknown name.
std::optional<transport::internet::DomainStrategy> DomainStrategyFromName(std::string_view name);

}  // namespace vexlo::infra::conf
