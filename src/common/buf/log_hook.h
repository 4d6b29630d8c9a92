#pragma once
// Log entries from the data path of this package.
#include <string>

namespace vexlo::common::buf {
// An engine log entry at warning level.
void log_warning(const std::string& text);
}  // namespace vexlo::common::buf
