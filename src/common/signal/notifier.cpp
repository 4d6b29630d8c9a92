#include "common/signal/notifier.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vexlo::common::signal {

using asio::experimental::as_tuple;

struct Notifier::Impl {
  // Capacity one: the slot. Closing it (shutdown) fails every receive at once; no message is
  // ever carried, so the channel's habit of dropping buffered messages on close is harmless.
  // (The extra argument sidesteps an ambiguity of this asio version's channel traits for a
  // lone error code.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ch;
  explicit Impl(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
};

Notifier::Notifier(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
Notifier::~Notifier() = default;

void Notifier::Signal() { impl_->ch.try_send(asio::error_code{}, true); }

void Notifier::shutdown() { impl_->ch.close(); }

asio::awaitable<void> Notifier::Wait() {
  co_await impl_->ch.async_receive(as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> Notifier::WaitFor(std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  // A token already queued needs no timer.
  if (impl_->ch.ready()) {
    co_await impl_->ch.async_receive(as_tuple(asio::use_awaitable));
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto which = co_await (impl_->ch.async_receive(as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(as_tuple(asio::use_awaitable)));
  co_return which.index() == 0;
}

}  // namespace vexlo::common::signal
