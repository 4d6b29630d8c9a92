#pragma once
#include "common/result.h"

namespace vexlo::proxy::shadowsocks_2022 {

// Enters the client's record and its creator.
Status Register();

}  // namespace vexlo::proxy::shadowsocks_2022
