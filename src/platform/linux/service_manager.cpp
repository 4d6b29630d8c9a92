#include "platform/service_manager.h"

#include "common/platform/env_settings.h"

namespace vexlo::platform {

Result<bool> started_by_service_manager() {
  // systemd gives every unit invocation an INVOCATION_ID.
  return !common::platform::env_setting_or("INVOCATION_ID", "").empty();
}

}  // namespace vexlo::platform
