#pragma once
#include "common/result.h"

namespace vexlo::infra::conf {

// Enters the document's builders: the protocol names of "inbounds" and "outbounds" with their
// settings, the stream settings and the sniffing section.
Status RegisterBuilders();

}  // namespace vexlo::infra::conf
