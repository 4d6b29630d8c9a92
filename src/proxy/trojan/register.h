#pragma once
#include "common/result.h"

namespace vexlo::proxy::trojan {

// Enters the client's records and its creator.
Status Register();

}  // namespace vexlo::proxy::trojan
