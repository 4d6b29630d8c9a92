#include "common/task/task.h"

#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/session/connection_context.h"

namespace vexlo::common::task {

namespace {

// The shared state of one Run, on the calling io thread only: no lock. The tasks are spawned
// straight on the executor, each with its own cancellation signal (no task group, no channel:
// a connection that relays for hours pays for little more than the tasks' own frames).
struct RunState {
  size_t count;        // tasks spawned
  size_t remaining;    // tasks that have not reported (the caller's own included)
  size_t running;      // spawned coroutines not yet ended
  Error first;
  asio::steady_timer wake;  // cancelled to wake the waiter; never expires by itself
  std::unique_ptr<asio::cancellation_signal[]> signals;
  // Ends the task awaited in the caller's coroutine while it runs; called at most once.
  std::function<void()> interrupt;
  bool here_running = false;
  bool interrupted = false;
  RunState(size_t n, size_t here, const asio::any_io_executor& ex)
      : count(n), remaining(n + here), running(n), wake(ex, asio::steady_timer::time_point::max()),
        signals(std::make_unique<asio::cancellation_signal[]>(n)) {}
  void Wake() { wake.cancel(); }
  void Interrupt() {
    if (!here_running || interrupted) return;
    interrupted = true;
    auto f = std::move(interrupt);
    if (f) f();
  }
  asio::awaitable<void> Sleep() {
    co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
};

void Report(RunState& st, Status err) {
  if (err && !st.first) st.first = err;
  if (--st.remaining == 0 || err) st.Wake();
  if (err) st.Interrupt();
}

// One task of Run: reports its outcome to the shared state. Cancellation arrives as
// operation_aborted error values, never as an exception thrown at the next co_await. A
// factory stays alive while the coroutine it made runs (a lambda's coroutine refers to its
// captures).
asio::awaitable<void> RunOne(std::shared_ptr<RunState> st, Task t) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::awaitable<Status> run = t();
  Status err = co_await std::move(run);
  Report(*st, std::move(err));
}
asio::awaitable<void> RunOne(std::shared_ptr<RunState> st, asio::awaitable<Status> t) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Status err = co_await std::move(t);
  Report(*st, std::move(err));
}

// `here`, when set, runs in this coroutine after the others are spawned.
template <class T>
asio::awaitable<Status> RunAll(std::shared_ptr<session::ConnectionContext> ctx, std::vector<T> tasks,
                               std::optional<asio::awaitable<Status>> here, std::function<void()> interrupt) {
  auto ex = co_await asio::this_coro::executor;
  if (tasks.empty() && !here) co_return Status{};
  auto st = std::make_shared<RunState>(tasks.size(), here ? 1 : 0, ex);
  for (size_t i = 0; i < tasks.size(); ++i)
    asio::co_spawn(ex, RunOne(st, std::move(tasks[i])),
                   asio::bind_cancellation_slot(st->signals[i].slot(), [st](std::exception_ptr) {
                     // A task that threw ends like any other; its error is its own code's to report.
                     if (--st->running == 0) st->Wake();
                   }));
  tasks.clear();
  session::ConnectionContext::HookId hook = 0;
  std::weak_ptr<RunState> weak = st;
  // The hook may run on another thread: the wake-up goes through this executor (the timer's,
  // fixed from its making on). It holds a weak pointer alone, so it needs no heap block.
  if (ctx)
    hook = ctx->OnCancel([weak] {
      auto s = weak.lock();
      if (!s) return;
      asio::dispatch(s->wake.get_executor(), [weak] {
        if (auto s = weak.lock()) {
          s->Wake();
          s->Interrupt();
        }
      });
    });
  if (here) {
    // Cancelled or failed before it starts: it is not run at all.
    Status err;
    if (!st->first && !(ctx && ctx->cancelled())) {
      st->interrupt = std::move(interrupt);
      st->here_running = true;
      err = co_await std::move(*here);
      st->here_running = false;
      st->interrupt = nullptr;
    }
    here.reset();
    // An interrupted task's own outcome does not count: the cause that interrupted it does.
    if (err && !st->interrupted && !st->first) st->first = err;
    --st->remaining;
  }
  for (;;) {
    if (st->first) break;
    if (st->remaining == 0) break;
    if (ctx && ctx->cancelled()) break;
    co_await st->Sleep();
  }
  if (ctx && hook) ctx->RemoveHook(hook);
  // Nothing outlives the call: the tasks still running use what the caller owns (its
  // connection, its pipes), so they are cancelled and waited for before it goes on.
  Status result = st->first                 ? st->first
                  : st->remaining == 0      ? Status{}
                                            : Status(session::ConnectionContext::CanceledError());
  if (st->running > 0) {
    // Emitting may end a task inline; the signals stay in place, so every one is reached.
    for (size_t i = 0; i < st->count; ++i) st->signals[i].emit(asio::cancellation_type::terminal);
    while (st->running > 0) co_await st->Sleep();
  }
  co_return result;
}

}  // namespace

asio::awaitable<Status> Run(std::shared_ptr<session::ConnectionContext> ctx, std::vector<Task> tasks) {
  return RunAll(std::move(ctx), std::move(tasks), std::nullopt, nullptr);
}

asio::awaitable<Status> Run(std::shared_ptr<session::ConnectionContext> ctx, std::vector<asio::awaitable<Status>> tasks) {
  return RunAll(std::move(ctx), std::move(tasks), std::nullopt, nullptr);
}

asio::awaitable<Status> Run(std::shared_ptr<session::ConnectionContext> ctx, std::vector<asio::awaitable<Status>> tasks,
                            asio::awaitable<Status> here, std::function<void()> interrupt) {
  return RunAll(std::move(ctx), std::move(tasks), std::optional<asio::awaitable<Status>>(std::move(here)),
                std::move(interrupt));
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
