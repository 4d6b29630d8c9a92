#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/buf/io_errors.h"

namespace vexlo::common::buf {
namespace {

// Io threads of the process-wide pool still run while exit handlers do: a read ending at that
// moment copies the EOF sentinel, which must still be alive.
TEST(IoErrors, SentinelsOutliveExitHandlers) {
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        std::thread reader([&] {
          for (;;) {
            Error copy = eof();
            if (!copy.Is(eof())) std::abort();
            started = true;
          }
        });
        reader.detach();
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexlo::common::buf
