#pragma once
// Process-wide settings a program that carries many connections needs.
#include <cstdint>

namespace vexlo::platform {

// Lets the process hold as many sockets as the system allows it: the soft limit on open
// descriptors goes up to the hard one (where the platform has such a limit). Returns the
// limit in force afterwards, 0 when the platform has none or it cannot be read.
uint64_t RaiseOpenFileLimit();

}  // namespace vexlo::platform
