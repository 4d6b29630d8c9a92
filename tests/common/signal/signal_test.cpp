/*
 * Tests signal primitives and connection cancellation across threads. IoThread runs an io_context
 * on its own thread, while the test thread drives signals, closes and cancels and polls results
 * with WaitUntil. Counters are atomics because they are written on the io thread and read on the
 * test thread.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "common/buf/co_test.h"
#include "common/session/connection_context.h"
#include "common/signal/activity_timer.h"
#include "common/signal/done/done.h"
#include "common/signal/notifier.h"

using namespace vexlo;
using namespace vexlo::common;
using vexlo::testing::RunCo;
using vexlo::testing::WaitUntil;
using namespace std::chrono_literals;

namespace {
// Members start in declaration order, so io and the guard exist before the thread runs. The
// destructor drops the guard first, so run returns once pending work is done, and then joins.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~IoThread() {
    guard.reset();
    t.join();
  }
};
}  // namespace

TEST(Notifier, OneSlotAcrossThreads) {
  IoThread waiter;
  signal::Notifier n(waiter.io.get_executor());
  // Both signals arrive before any wait, so they leave a single token and the first Wait passes at
  // once. woken reaches 1, not 2.
  n.Signal();
  n.Signal();  // the slot holds one token
  std::atomic<int> woken{0};
  asio::co_spawn(
      waiter.io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          co_await n.Wait();
          ++woken;
        }
      },
      asio::detached);
  ASSERT_TRUE(WaitUntil([&] { return woken.load() == 1; }));
  // Signals from other threads wake the waiter on its own thread.
  std::thread([&] { n.Signal(); }).join();
  ASSERT_TRUE(WaitUntil([&] { return woken.load() == 2; }));
  // shutdown releases the third pending Wait without a signal.
  n.shutdown();
  ASSERT_TRUE(WaitUntil([&] { return woken.load() == 3; }));
}

TEST(Done, FiresOnceAndWakesEveryWaiter) {
  IoThread t;
  signal::done::Instance d(t.io.get_executor());
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        t.io,
        [&]() -> asio::awaitable<void> {
          co_await d.Wait();
          ++woken;
        },
        asio::detached);
  EXPECT_FALSE(d.Done());
  // Two threads close at once. Done turns true, and each of the three waiters wakes exactly once,
  // giving 3.
  std::thread a([&] { d.Close(); }), b([&] { d.Close(); });
  a.join();
  b.join();
  EXPECT_TRUE(d.Done());
  ASSERT_TRUE(WaitUntil([&] { return woken.load() == 3; }));
}

TEST(ActivityTimer, FiresOnceAfterInactivity) {
  IoThread t;
  std::atomic<int> fired{0};
  auto timer = signal::ActivityTimer::CancelAfterInactivity(t.io.get_executor(), [&] { ++fired; }, 20ms);
  ASSERT_TRUE(WaitUntil([&] { return fired.load() == 1; }));
  // Once the timer has fired, neither a new timeout nor an Update makes it fire again within 50
  // ms.
  timer->SetTimeout(0ms);  // ignored once fired
  timer->Update();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 1);
}

TEST(ActivityTimer, ZeroFiresAtOnceAndStopNeverFires) {
  IoThread t;
  std::atomic<int> fired{0};
  auto a = signal::ActivityTimer::CancelAfterInactivity(t.io.get_executor(), [&] { ++fired; }, 1h);
  // A zero timeout fires at once, even though the timer was made with an hour. Stopping b means
  // its +10 never runs, so the count stays 1.
  a->SetTimeout(0s);
  ASSERT_TRUE(WaitUntil([&] { return fired.load() == 1; }));
  auto b = signal::ActivityTimer::CancelAfterInactivity(t.io.get_executor(), [&] { fired += 10; }, 5ms);
  b->stop();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 1);
}

// Updates from several threads while the check runs: no data race, and the timer still fires
// once the updates stop.
TEST(ActivityTimer, UpdatesFromManyThreads) {
  IoThread t;
  std::atomic<int> fired{0};
  auto timer = signal::ActivityTimer::CancelAfterInactivity(t.io.get_executor(), [&] { ++fired; }, 2ms);
  std::atomic<bool> stop{false};
  std::vector<std::thread> updaters;
  for (int i = 0; i < 3; ++i)
    updaters.emplace_back([&] {
      while (!stop) timer->Update();
    });
  std::thread changer([&] {
    // Twenty timeout changes race the updaters. The timer must fire once after the updates stop.
    for (int i = 0; i < 20; ++i) timer->SetTimeout(3ms);
  });
  changer.join();
  stop = true;
  for (auto& u : updaters) u.join();
  ASSERT_TRUE(WaitUntil([&] { return fired.load() == 1; }));
}

TEST(ValueContext, CancelRunsHooksOnceOnTheConnectionThread) {
  IoThread t;
  auto ctx = session::ConnectionContext::make(t.io.get_executor());
  std::atomic<int> ran{0};
  std::atomic<bool> on_thread{true};
  auto io_thread = t.t.get_id();
  ctx->OnCancel([&] {
    if (std::this_thread::get_id() != io_thread) on_thread = false;
    ++ran;
  });
  auto child = session::ConnectionContext::ChildOf(ctx);
  child->OnCancel([&] { ran += 10; });
  // Two threads cancel at once, yet each hook runs once on the io thread. The parent adds 1 and
  // the child adds 10, giving 11, and the child is marked cancelled.
  std::thread a([&] { ctx->cancel(); }), b([&] { ctx->cancel(); });
  a.join();
  b.join();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 11; }));
  EXPECT_TRUE(on_thread.load());
  EXPECT_TRUE(child->cancelled());
}
