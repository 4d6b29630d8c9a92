#include "common/buf/log_hook.h"

#include <cstdio>

namespace vexlo::common::buf {
// TODO(merge): record through the engine log (common/log) once it lands.
void log_warning(const std::string& text) { std::fprintf(stderr, "[Warning] %s\n", text.c_str()); }
}  // namespace vexlo::common::buf
