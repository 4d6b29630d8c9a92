/*
 * Registers the three top-level record types. All three calls run before the loop checks any
 * result, and the first error in list order is returned.
 */
#include "core/register.h"

#include "core/config.h"

namespace vexlo::core {

Status Register() {
  for (auto err : {common::serial::RegisterRecord<Config>(), common::serial::RegisterRecord<InboundHandlerConfig>(),
                   common::serial::RegisterRecord<OutboundHandlerConfig>()})
    if (err) return err;
  return {};
}

}  // namespace vexlo::core
