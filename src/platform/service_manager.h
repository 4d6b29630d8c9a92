#pragma once
// Questions to the system's service manager.
#include "common/result.h"

namespace vexlo::platform {

// True when the service manager started this process (on Linux: systemd set INVOCATION_ID).
Result<bool> StartedByServiceManager();

}  // namespace vexlo::platform
