#pragma once
#include "common/result.h"

namespace vexlo::app::policy {
// Enters the policy records and the policy feature's creator.
Status Register();
}  // namespace vexlo::app::policy
