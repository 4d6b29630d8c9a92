#pragma once
#include "common/result.h"

namespace vexlo::proxy::http {

// Enters the protocol's records, its creator and its names in the document.
Status Register();

}  // namespace vexlo::proxy::http
