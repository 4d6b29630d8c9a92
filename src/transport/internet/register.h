#pragma once
#include "common/result.h"

namespace vexlo::transport::internet {

// Enters the stream settings records and the built-in transports ("tcp" with its headers,
// "udp").
Status Register();

}  // namespace vexlo::transport::internet
