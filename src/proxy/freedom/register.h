#pragma once
#include "common/result.h"

namespace vexlo::proxy::freedom {

// Enters the protocol's records and its creator (its names in the document are entered by
// infra/conf).
Status Register();

}  // namespace vexlo::proxy::freedom
