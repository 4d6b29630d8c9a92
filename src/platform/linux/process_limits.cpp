/*
 * Raises the soft open-file limit to the hard limit and reports the soft limit in force
 * afterwards.
 */
#include "platform/process_limits.h"

#include <sys/resource.h>

namespace vexlo::platform {

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // If setrlimit fails, the unchanged soft limit is reported, and an unlimited limit maps to
  // UINT64_MAX.
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace vexlo::platform
