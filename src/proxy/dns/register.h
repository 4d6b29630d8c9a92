#pragma once
#include "common/result.h"

namespace vexlo::proxy::dns {

// Enters the protocol's record and its creator (its name in the document is entered by
// infra/conf).
Status Register();

}  // namespace vexlo::proxy::dns
