#pragma once
#include "common/result.h"

namespace vexlo::transport::internet::udp {

// Enters the "udp" settings record, its default creator and the datagram dialer.
Status Register();

}  // namespace vexlo::transport::internet::udp
