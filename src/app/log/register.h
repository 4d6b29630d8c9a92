#pragma once
#include "common/result.h"

namespace vexlo::app::log {
// Enters the log feature's record and creator (called by vexlo::register_all).
Status Register();
}  // namespace vexlo::app::log
