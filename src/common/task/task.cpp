#include "common/task/task.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/session/connection_context.h"
#include "common/signal/notifier.h"
#include "common/task/task_group.h"

namespace vexlo::common::task {

namespace {
struct RunState {
  size_t remaining;
  Error first;
  bool finished = false;
  signal::Notifier wake;
  RunState(size_t n, asio::any_io_executor ex) : remaining(n), wake(std::move(ex)) {}
};

void Report(RunState& st, Status err) {
  if (err && !st.first) st.first = err;
  if (--st.remaining == 0 || err) st.wake.Signal();
}

// One task of Run: reports its outcome to the shared state. A factory stays alive while the
// coroutine it made runs (a lambda's coroutine refers to its captures).
asio::awaitable<void> RunOne(std::shared_ptr<RunState> st, Task t) {
  asio::awaitable<Status> run = t();
  Status err = co_await std::move(run);
  Report(*st, std::move(err));
}
asio::awaitable<void> RunOne(std::shared_ptr<RunState> st, asio::awaitable<Status> t) {
  Status err = co_await std::move(t);
  Report(*st, std::move(err));
}

template <class T>
asio::awaitable<Status> RunAll(std::shared_ptr<session::ConnectionContext> ctx, std::vector<T> tasks) {
  auto ex = co_await asio::this_coro::executor;
  if (tasks.empty()) co_return Status{};
  // Everything runs on this io thread, so the state needs no lock; the notifier only carries
  // the wake-up (a cancel hook may come from the context's dispatch, also on this thread).
  auto st = std::make_shared<RunState>(tasks.size(), ex);
  auto group = TaskGroup::make(ex);
  for (auto& t : tasks) group->Spawn(RunOne(st, std::move(t)));
  tasks.clear();
  session::ConnectionContext::HookId hook = 0;
  std::weak_ptr<RunState> weak = st;
  if (ctx)
    hook = ctx->OnCancel([weak] {
      if (auto s = weak.lock()) s->wake.Signal();
    });
  for (;;) {
    if (st->first) break;
    if (st->remaining == 0) break;
    if (ctx && ctx->cancelled()) break;
    co_await st->wake.Wait();
  }
  if (ctx && hook) ctx->RemoveHook(hook);
  // Nothing outlives the call: the tasks still running use what the caller owns (its
  // connection, its pipes), so they are cancelled and waited for before it goes on.
  Status result = st->first                 ? st->first
                  : st->remaining == 0      ? Status{}
                                            : Status(session::ConnectionContext::CanceledError());
  if (st->remaining > 0) co_await group->CancelAndJoin();
  co_return result;
}

}  // namespace

asio::awaitable<Status> Run(std::shared_ptr<session::ConnectionContext> ctx, std::vector<Task> tasks) {
  return RunAll(std::move(ctx), std::move(tasks));
}

asio::awaitable<Status> Run(std::shared_ptr<session::ConnectionContext> ctx, std::vector<asio::awaitable<Status>> tasks) {
  return RunAll(std::move(ctx), std::move(tasks));
}

Task OnSuccess(Task f, Task g) {
  return [f = std::move(f), g = std::move(g)]() -> asio::awaitable<Status> {
    Status st = co_await f();
    if (st) co_return st;
    co_return co_await g();
  };
}

Task Close(std::shared_ptr<Closable> c) {
  return [c = std::move(c)]() -> asio::awaitable<Status> { co_return c->Close(); };
}

}  // namespace vexlo::common::task
