#include "common/task/task_group.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vexlo::common::task {

struct TaskGroup::Impl {
  std::atomic<size_t> running{0};
  std::atomic<bool> cancelled{false};
  // On the executor only: one signal per running task, and the joiners' wake-up, made with
  // the first task (most connections spawn none).
  std::list<asio::cancellation_signal> signals;
  std::optional<asio::steady_timer> idle;
  asio::steady_timer& Idle(const asio::any_io_executor& ex) {
    if (!idle) idle.emplace(ex, asio::steady_timer::time_point::max());
    return *idle;
  }
};

namespace {

// The bottom frame of every task: cancellation arrives as operation_aborted error values,
// never as an exception thrown at the next co_await.
asio::awaitable<void> guarded(asio::awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

// The same for a task with a result, handed to `on_done` when there is one.
asio::awaitable<void> GuardedWithResult(asio::awaitable<Status> task, std::function<void(Status)> on_done) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Status st = co_await std::move(task);
  if (on_done) on_done(std::move(st));
}

}  // namespace

std::shared_ptr<TaskGroup> TaskGroup::make(asio::any_io_executor ex) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(ex)));
}

TaskGroup::TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)), impl_(std::make_unique<Impl>()) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::Spawn(asio::awaitable<void> task) { Launch(guarded(std::move(task))); }

void TaskGroup::Spawn(asio::awaitable<Status> task, std::function<void(Status)> on_done) {
  Launch(GuardedWithResult(std::move(task), std::move(on_done)));
}

void TaskGroup::Launch(asio::awaitable<void> task) {
  // Counted at once, so a Join that follows a Spawn from the same thread waits for it.
  impl_->running.fetch_add(1, std::memory_order_acq_rel);
  asio::dispatch(ex_, [self = shared_from_this(), task = std::move(task)]() mutable {
    auto* impl = self->impl_.get();
    impl->Idle(self->ex_);  // before any task can finish: a joiner may be waiting on it
    auto finished = [self] {
      if (self->impl_->running.fetch_sub(1, std::memory_order_acq_rel) == 1) self->impl_->idle->cancel();
    };
    if (impl->cancelled.load(std::memory_order_acquire)) {
      { auto drop = std::move(task); }  // never started: its frame goes with it
      finished();
      return;
    }
    auto sig = impl->signals.emplace(impl->signals.end());
    asio::co_spawn(self->ex_, std::move(task),
                   asio::bind_cancellation_slot(sig->slot(), [self, sig, finished](std::exception_ptr) {
                     // A task that threw ends like any other; the connection's error is
                     // reported by the task's own code, not here.
                     self->impl_->signals.erase(sig);
                     finished();
                   }));
  });
}

void TaskGroup::Cancel() {
  if (impl_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  asio::dispatch(ex_, [self = shared_from_this()] { self->CancelHere(); });
}

void TaskGroup::CancelHere() {
  // Emitting may finish a task inline and erase its signal: step past it first.
  for (auto it = impl_->signals.begin(); it != impl_->signals.end();) {
    auto cur = it++;
    cur->emit(asio::cancellation_type::terminal);
  }
}

bool TaskGroup::cancelled() const { return impl_->cancelled.load(std::memory_order_acquire); }

asio::awaitable<void> TaskGroup::Join() {
  while (impl_->running.load(std::memory_order_acquire) > 0)
    co_await impl_->Idle(ex_).async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> TaskGroup::CancelAndJoin() {
  Cancel();
  co_await Join();
}

size_t TaskGroup::Running() const { return impl_->running.load(std::memory_order_acquire); }

}  // namespace vexlo::common::task
