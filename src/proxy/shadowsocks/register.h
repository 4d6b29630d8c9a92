#pragma once
#include "common/result.h"

namespace vexlo::proxy::shadowsocks {

// Enters the client's records and its creator (its names in the document are entered by
// infra/conf).
Status Register();

}  // namespace vexlo::proxy::shadowsocks
