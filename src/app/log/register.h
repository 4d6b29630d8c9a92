#pragma once
#include "common/result.h"

namespace vexlo::app::log {
// Enters the log feature's record and creator (called by vexlo::cmd::RegisterAll).
Status Register();
}  // namespace vexlo::app::log
