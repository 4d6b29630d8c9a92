#pragma once
#include "common/result.h"

namespace vexlo::app::stats {
// Enters the statistics record; its creator refuses it until the statistics manager comes.
Status Register();
}  // namespace vexlo::app::stats
