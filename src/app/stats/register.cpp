#include "app/stats/register.h"

#include "app/stats/config.h"
#include "common/serial/typed_message.h"

namespace vexlo::app::stats {

Status Register() { return common::serial::RegisterRecord<Config>(); }

}  // namespace vexlo::app::stats
