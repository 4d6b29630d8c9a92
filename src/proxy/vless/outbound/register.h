#pragma once
#include "common/result.h"

namespace vexlo::proxy::vless::outbound {

// Enters the VLESS records and the outbound's creator (its name in the document is entered by
// infra/conf).
Status Register();

}  // namespace vexlo::proxy::vless::outbound
