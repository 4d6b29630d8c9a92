#pragma once
// "realitySettings" of stream settings: a client object, or (with "target" or "dest") a
// server object that is checked and carried along.
#include "common/serial/typed_message.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

Result<common::serial::TypedMessage> BuildREALITYConfig(const RawJSON& settings);

}  // namespace vexlo::infra::conf
