// Process-wide limits.
#include "platform/process_limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

// A lowered soft limit on open descriptors goes back up to the hard limit.
TEST(ProcessLimits, OpenFileLimitRisesToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The machine's own limit, not a missing peer: there is no room below it to lower into.
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one below it";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const uint64_t in_force = vexlo::platform::RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(in_force, saved.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(saved.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &saved);
}
