#include "common/task/task.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/session/context.h"
#include "common/signal/notifier.h"

namespace vexlo::common::task {

namespace {
struct RunState {
  size_t remaining;
  Error first;
  bool finished = false;
  signal::Notifier wake;
  RunState(size_t n, asio::any_io_executor ex) : remaining(n), wake(std::move(ex)) {}
};
}  // namespace

asio::awaitable<Status> Run(std::shared_ptr<session::Context> ctx, std::vector<Task> tasks) {
  auto ex = co_await asio::this_coro::executor;
  if (tasks.empty()) co_return Status{};
  // Everything runs on this io thread, so the state needs no lock; the notifier only carries
  // the wake-up (a cancel hook may come from the context's dispatch, also on this thread).
  auto st = std::make_shared<RunState>(tasks.size(), ex);
  for (auto& t : tasks) {
    asio::co_spawn(
        ex,
        [st, t = std::move(t)]() -> asio::awaitable<void> {
          Status err = co_await t();
          if (err && !st->first) st->first = err;
          if (--st->remaining == 0 || err) st->wake.Signal();
        },
        asio::detached);
  }
  session::Context::HookId hook = 0;
  std::weak_ptr<RunState> weak = st;
  if (ctx)
    hook = ctx->on_cancel([weak] {
      if (auto s = weak.lock()) s->wake.Signal();
    });
  for (;;) {
    if (st->first) break;
    if (st->remaining == 0) break;
    if (ctx && ctx->cancelled()) break;
    co_await st->wake.Wait();
  }
  if (ctx && hook) ctx->remove_hook(hook);
  if (st->first) co_return st->first;
  if (st->remaining == 0) co_return Status{};
  co_return session::Context::canceled_error();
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
