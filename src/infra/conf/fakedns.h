#pragma once
// The top-level "fakeDns" section (one pool object or a list of them) and the "FakeDNS"
// post-processing stage that gives a document using a "fakedns" name server default pools.
#include "common/serial/typed_message.h"
#include "infra/conf/decoder.h"
#include "infra/conf/extensions.h"

namespace vexlo::infra::conf {

Result<common::serial::TypedMessage> BuildFakeDNS(const RawJSON& section);
PostProcessingStage FakeDNSPostProcessingStage();

}  // namespace vexlo::infra::conf
