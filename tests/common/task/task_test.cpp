#include "common/task/task.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <thread>

#include "common/buf/co_test.h"
#include "common/session/connection_context.h"
#include "common/task/periodic.h"

using namespace vexlo;
using namespace vexlo::common;
using vexlo::testing::RunCo;
using vexlo::testing::SleepFor;
using namespace std::chrono_literals;

namespace {
// Waits an hour unless cancelled; notes that it has ended.
asio::awaitable<Status> Slow(std::shared_ptr<bool> ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  std::tuple<asio::error_code> r = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  *ended = true;
  co_return std::get<0>(r) ? Error::New("aborted") : Status{};
}
asio::awaitable<Status> Fails() { co_return Error::New("bad"); }
asio::awaitable<Status> FailsLater() {
  co_await vexlo::testing::SleepFor(std::chrono::milliseconds(2));
  co_return Error::New("bad");
}
}  // namespace

// Tasks made up front: the first failure, or the context's end (cancelled from another
// thread), cancels the rest, and Run returns only once they have ended.
TEST(Run, MadeTasksEndBeforeRunReturns) {
  asio::io_context io;
  auto ended = std::make_shared<bool>(false);
  std::vector<asio::awaitable<Status>> tasks;
  tasks.push_back(Slow(ended));
  tasks.push_back(Fails());
  EXPECT_EQ(RunCo(io, task::Run(nullptr, std::move(tasks))).String(), "bad");
  EXPECT_TRUE(*ended);

  auto ctx = session::ConnectionContext::make(io.get_executor());
  *ended = false;
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx->cancel();
  });
  tasks.clear();
  tasks.push_back(Slow(ended));
  EXPECT_EQ(RunCo(io, task::Run(ctx, std::move(tasks))).String(), "context canceled");
  canceller.join();
  EXPECT_TRUE(*ended);
}

// A task awaited in Run's own coroutine cannot be cancelled: a spawned task's failure or the
// context's end calls its interrupt (once), and the cause that interrupted it is the result,
// not the interrupted task's own error. Its own failure cancels the spawned tasks.
TEST(Run, TaskHereIsInterruptedByTheOthersOrTheContext) {
  asio::io_context io;
  struct Case {
    const char* name;
    bool here_fails, other_fails, other_slow, cancel;
    std::string want;
    int interrupts;
  };
  const Case cases[] = {
      {"all succeed", false, false, false, false, "", 0},
      {"here fails", true, false, true, false, "here failed", 0},
      {"other fails", false, true, false, false, "bad", 1},
      {"context cancelled", false, false, true, true, "context canceled", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
    auto here = [](std::shared_ptr<asio::steady_timer> t, bool fails) -> asio::awaitable<Status> {
      if (fails) co_return Error::New("here failed");
      std::tuple<asio::error_code> r = co_await t->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return std::get<0>(r) ? Error::New("interrupted") : Status{};
    };
    if (!c.here_fails && !c.other_fails && !c.cancel) timer->expires_after(1ms);
    auto ended = std::make_shared<bool>(false);
    std::vector<asio::awaitable<Status>> tasks;
    if (c.other_fails) tasks.push_back(FailsLater());
    else if (c.other_slow) tasks.push_back(Slow(ended));
    auto interrupts = std::make_shared<int>(0);
    std::function<void()> interrupt = [timer, interrupts] {
      ++*interrupts;
      timer->cancel();
    };
    auto ctx = session::ConnectionContext::make(io.get_executor());
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(5ms);
        ctx->cancel();
      });
    Status st = RunCo(io, task::Run(ctx, std::move(tasks), here(timer, c.here_fails), std::move(interrupt)));
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(st ? st.String() : "", c.want);
    EXPECT_EQ(*interrupts, c.interrupts);
    if (c.other_slow) {
      EXPECT_TRUE(*ended);  // cancelled and ended before Run returned
    }
  }
}

TEST(Run, FirstErrorContextEndAndSuccess) {
  asio::io_context io;
  auto finished = std::make_shared<int>(0);
  auto ok = [finished](std::chrono::milliseconds d) -> task::Task {
    return [finished, d]() -> asio::awaitable<Status> {
      co_await SleepFor(d);
      ++*finished;
      co_return Status{};
    };
  };
  auto fail = [](std::string msg) -> task::Task {
    return [msg]() -> asio::awaitable<Status> { co_return Error::New(msg); };
  };

  EXPECT_FALSE(RunCo(io, task::Run(nullptr, {ok(1ms), ok(2ms)})));
  EXPECT_EQ(*finished, 2);

  // The failure comes back at once; the slow task was cancelled and has ended by then (its
  // sleep threw on the cancellation, so it never counted).
  EXPECT_EQ(RunCo(io, task::Run(nullptr, {ok(1h), fail("bad")})).String(), "bad");
  EXPECT_EQ(*finished, 2);
  RunCo(io, SleepFor(20ms));
  EXPECT_EQ(*finished, 2);

  auto ctx = session::ConnectionContext::make(io.get_executor());
  asio::co_spawn(
      io,
      [ctx]() -> asio::awaitable<void> {
        co_await SleepFor(5ms);
        ctx->cancel();
      },
      asio::detached);
  EXPECT_EQ(RunCo(io, task::Run(ctx, {ok(1h)})).String(), "context canceled");

  auto order = std::make_shared<std::string>();
  auto step = [order](char c, bool good) -> task::Task {
    return [order, c, good]() -> asio::awaitable<Status> {
      *order += c;
      co_return good ? Status{} : Error::New("no");
    };
  };
  EXPECT_FALSE(RunCo(io, task::OnSuccess(step('a', true), step('b', true))()));
  EXPECT_TRUE(RunCo(io, task::OnSuccess(step('c', false), step('d', true))()));
  EXPECT_EQ(*order, "abc");
  io.stop();
}

TEST(Periodic, RunsUntilClosedOrFailed) {
  asio::io_context io;
  auto runs = std::make_shared<int>(0);
  auto p = task::Periodic::make(1ms, [runs]() -> asio::awaitable<Status> {
    ++*runs;
    co_return *runs >= 5 ? Error::New("enough") : Status{};
  });
  EXPECT_FALSE(RunCo(io, p->Start()));
  EXPECT_EQ(*runs, 1);
  io.restart();
  io.run();  // the loop ends by itself at the failing run
  EXPECT_EQ(*runs, 5);

  auto first_fails = task::Periodic::make(1ms, []() -> asio::awaitable<Status> { co_return Error::New("down"); });
  EXPECT_EQ(RunCo(io, first_fails->Start()).String(), "down");

  auto count = std::make_shared<int>(0);
  auto q = task::Periodic::make(1h, [count]() -> asio::awaitable<Status> {
    ++*count;
    co_return Status{};
  });
  EXPECT_FALSE(RunCo(io, q->Start()));
  q->Close();
  io.restart();
  io.run();  // the closed task leaves nothing behind
  EXPECT_EQ(*count, 1);
}
