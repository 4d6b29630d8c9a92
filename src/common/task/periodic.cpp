/*
 * Periodic keeps its state in Impl and runs on the io thread whose coroutine awaits Start: Start
 * records that executor, makes the timer there, awaits the first execute and, only when it
 * succeeds, spawns loop detached. loop re-arms the timer after each run ends, so runs never
 * overlap, and stops on a timer error, a close or a failed run, then clears running. Close may be
 * called from another thread: it sets closed and dispatches the timer's cancel to the saved
 * executor. Both coroutines hold a shared_from_this, so the object outlives its own loop.
 */
#include "common/task/periodic.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

namespace vexlo::common::task {

struct Periodic::Impl {
  std::chrono::nanoseconds interval;
  Execute execute;
  bool running = false;
  bool closed = false;
  std::optional<asio::steady_timer> timer;  // on the starting io thread
  asio::any_io_executor ex;
};

Periodic::Periodic(std::chrono::nanoseconds interval, Execute execute) : impl_(std::make_unique<Impl>()) {
  impl_->interval = interval;
  impl_->execute = std::move(execute);
}

Periodic::~Periodic() = default;

std::shared_ptr<Periodic> Periodic::make(std::chrono::nanoseconds interval, Execute execute) {
  return std::shared_ptr<Periodic>(new Periodic(interval, std::move(execute)));
}

asio::awaitable<Status> Periodic::Start() {
  auto self = shared_from_this();
  // A second Start while running, or any Start after Close, returns success and does nothing.
  if (impl_->running || impl_->closed) co_return Status{};
  impl_->running = true;
  impl_->ex = co_await asio::this_coro::executor;
  impl_->timer.emplace(impl_->ex);
  Status st = co_await impl_->execute();
  if (st) {
    impl_->running = false;
    co_return st;
  }
  asio::co_spawn(impl_->ex, [self]() { return self->loop(); }, asio::detached);
  co_return Status{};
}

asio::awaitable<void> Periodic::loop() {
  auto self = shared_from_this();
  while (!impl_->closed) {
    impl_->timer->expires_after(impl_->interval);
    auto [ec] = co_await impl_->timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || impl_->closed) break;
    Status st = co_await impl_->execute();
    if (st) break;
  }
  impl_->running = false;
}

Status Periodic::Close() {
  impl_->closed = true;
  if (impl_->timer) asio::dispatch(impl_->ex, [self = shared_from_this()] { self->impl_->timer->cancel(); });
  return {};
}

}  // namespace vexlo::common::task
