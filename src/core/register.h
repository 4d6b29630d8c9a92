#pragma once
#include "common/result.h"

namespace vexlo::core {
// Enters the top-level records.
Status Register();
}  // namespace vexlo::core
