#pragma once
#include "common/result.h"

namespace vexlo::proxy::vmess::outbound {

// Enters the account record and the outbound's configuration record.
Status Register();

}  // namespace vexlo::proxy::vmess::outbound
