#include "common/task/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/co_test.h"
#include "common/task/task.h"

using namespace vexlo;
using namespace vexlo::common;
using vexlo::testing::RunCo;
using vexlo::testing::WaitUntil;

namespace {

// Stands for a connection's state (a TLS session, a socket): tasks suspend inside it.
struct State {
  asio::steady_timer timer;
  std::atomic<int> entered{0};
  int resumed = 0;
  explicit State(asio::any_io_executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
};

// Waits inside `s` and touches it after resuming: freed by then, ASan reports the access.
asio::awaitable<void> WaitInside(State* s) {
  ++s->entered;
  co_await s->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  ++s->resumed;
}

asio::awaitable<void> JoinAndReport(std::shared_ptr<task::TaskGroup> g, std::promise<void>* done) {
  co_await g->Join();
  done->set_value();
}

asio::awaitable<Status> RunOverLocalState(std::shared_ptr<int> resumed_seen) {
  auto state = std::make_unique<State>(co_await asio::this_coro::executor);
  State* raw = state.get();
  std::vector<task::Task> tasks;
  tasks.push_back([raw]() -> asio::awaitable<Status> {
    co_await WaitInside(raw);
    co_return Status{};
  });
  tasks.push_back([]() -> asio::awaitable<Status> { co_return Error::New("bad"); });
  Status st = co_await task::Run(nullptr, std::move(tasks));
  *resumed_seen = state->resumed;
  co_return st;  // the state goes here, with the call
}

}  // namespace

// Cancel comes from another thread while the tasks sit inside the state; after Join every task
// has resumed and finished, so freeing the state is safe.
TEST(TaskGroup, CancelledFromAnotherThreadAndJoinedBeforeTheStateIsFreed) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  auto state = std::make_unique<State>(io.get_executor());
  auto group = task::TaskGroup::make(io.get_executor());
  for (int i = 0; i < 3; ++i) group->Spawn(WaitInside(state.get()));
  ASSERT_TRUE(WaitUntil([&] { return state->entered.load() == 3; }));
  EXPECT_EQ(group->Running(), 3u);

  group->Cancel();  // this thread is not the group's
  std::promise<void> joined;
  asio::co_spawn(io, JoinAndReport(group, &joined), asio::detached);
  joined.get_future().get();
  EXPECT_EQ(group->Running(), 0u);
  EXPECT_EQ(state->resumed, 3);
  state.reset();

  // A task spawned after the cancellation never starts.
  auto late = std::make_unique<State>(io.get_executor());
  group->Spawn(WaitInside(late.get()));
  std::promise<void> joined_again;
  asio::co_spawn(io, JoinAndReport(group, &joined_again), asio::detached);
  joined_again.get_future().get();
  EXPECT_EQ(late->entered.load(), 0);

  guard.reset();
  runner.join();
}

// Run returns at the first failure; the sibling still suspended inside the caller's state must
// be finished by then (before, it went on running and resumed in freed memory).
TEST(TaskGroup, RunJoinsTheTasksItLeavesBehind) {
  asio::io_context io;
  auto resumed_seen = std::make_shared<int>(-1);
  EXPECT_EQ(RunCo(io, RunOverLocalState(resumed_seen)).String(), "bad");
  EXPECT_EQ(*resumed_seen, 1);
  io.restart();
  io.poll();  // anything left behind would run now, inside the freed state
}
