#include "platform/service_manager.h"

#include "common/platform/env_settings.h"

namespace vexlo::platform {

Result<bool> StartedByServiceManager() {
  // systemd gives every unit invocation an INVOCATION_ID.
  return !common::platform::EnvSettingOr("INVOCATION_ID", "").empty();
}

}  // namespace vexlo::platform
