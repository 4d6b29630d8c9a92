#pragma once
#include "common/result.h"

namespace vexlo::app::stats {
// Enters the statistics record. (Its creator comes with the statistics manager.)
Status Register();
}  // namespace vexlo::app::stats
