#pragma once
// "tlsSettings" of stream settings.
#include <chrono>
#include <functional>

#include "common/serial/typed_message.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

Result<common::serial::TypedMessage> BuildTLSConfig(const RawJSON& settings);

// The clock of date-based rules ("allowInsecure" is refused after its cut-off); tests set it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
void SetTLSConfigClockForTest(WallClock clock);

}  // namespace vexlo::infra::conf
