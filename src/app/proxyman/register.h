#pragma once
#include "common/result.h"

namespace vexlo::app::proxyman {
// Enters the handler records and the creators of the inbound and outbound managers.
Status Register();
}  // namespace vexlo::app::proxyman
