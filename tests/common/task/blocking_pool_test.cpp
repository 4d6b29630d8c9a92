/*
 * Tests that BlockingPool(threads, queue) accepts a job only while a thread or a queue slot is
 * free; when it refuses a job, it does not take it from the caller.
 */
#include "common/task/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vexlo::common::task {
namespace {

TEST(BlockingPool, RefusesWorkBeyondThreadsAndQueue) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  BlockingPool pool(2, 1);
  auto blocker = [&] {
    gate.wait();
    ++done;
  };
  // Two run, one waits; the fourth is refused and left with the caller.
  EXPECT_TRUE(pool.TryPost(blocker));
  EXPECT_TRUE(pool.TryPost(blocker));
  EXPECT_TRUE(pool.TryPost(blocker));
  std::function<void()> extra = blocker;
  EXPECT_FALSE(pool.TryPost(extra));
  EXPECT_TRUE(extra) << "a refused job stays with its caller";
  release.set_value();
  while (pool.Pending() != 0) std::this_thread::yield();
  EXPECT_EQ(done.load(), 3);
  EXPECT_TRUE(pool.TryPost(extra));
}

TEST(BlockingPool, WithoutThreadsRefusesEverything) {
  // With zero threads, a job is refused even though the queue has room.
  BlockingPool pool(0, 4);
  EXPECT_FALSE(pool.TryPost([] {}));
}

}  // namespace
}  // namespace vexlo::common::task
