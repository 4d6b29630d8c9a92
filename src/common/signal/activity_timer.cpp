/*
 * Drives ActivityTimer's inactivity check with one steady timer. SetTimeout starts a new
 * generation. Each call to check consumes the activity flag once per period and either fires or
 * re-arms. fire and stop end the timer for good, and the generation counter under mu_ lets a newer
 * SetTimeout void older checks.
 */
#include "common/signal/activity_timer.h"

#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>

namespace vexlo::common::signal {

struct ActivityTimer::Impl {
  asio::any_io_executor ex;
  asio::steady_timer timer;  // used on ex only
  explicit Impl(asio::any_io_executor e) : ex(e), timer(std::move(e)) {}
};

ActivityTimer::ActivityTimer(asio::any_io_executor ex, std::function<void()> on_timeout)
    : on_timeout_(std::move(on_timeout)), impl_(std::make_unique<Impl>(std::move(ex))) {}

ActivityTimer::~ActivityTimer() = default;

std::shared_ptr<ActivityTimer> ActivityTimer::CancelAfterInactivity(asio::any_io_executor ex,
                                                                      std::function<void()> on_timeout,
                                                                      std::chrono::nanoseconds timeout) {
  auto t = std::shared_ptr<ActivityTimer>(new ActivityTimer(std::move(ex), std::move(on_timeout)));
  t->SetTimeout(timeout);
  return t;
}

void ActivityTimer::SetTimeout(std::chrono::nanoseconds d) {
  if (fired()) return;
  if (d <= std::chrono::nanoseconds::zero()) {
    asio::dispatch(impl_->ex, [self = shared_from_this()] { self->fire(); });
    return;
  }
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    gen = ++generation_;
  }
  // Marks activity first, so the immediate check re-arms instead of firing.
  Update();
  asio::dispatch(impl_->ex, [self = shared_from_this(), d, gen] { self->check(d, gen); });
}

void ActivityTimer::check(std::chrono::nanoseconds d, uint64_t gen) {
  {
    std::lock_guard lk(mu_);
    if (gen != generation_ || fired()) return;
  }
  // With d = 10s set at 0, the check at 0 clears the flag and arms. If the last Update comes at
  // 3s, the check at 10 clears it again and the one at 20 fires. Firing therefore comes between d
  // and 2d after the last activity.
  if (!active_.exchange(false, std::memory_order_relaxed)) {
    fire();
    return;
  }
  arm(d, gen);
}

void ActivityTimer::arm(std::chrono::nanoseconds d, uint64_t gen) {
  // Cancelling a previous period's wait is harmless: its handler finds a stale generation.
  impl_->timer.expires_after(d);
  impl_->timer.async_wait([self = shared_from_this(), d, gen](const asio::error_code& ec) {
    if (!ec) self->check(d, gen);
  });
}

void ActivityTimer::fire() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
    ++generation_;
    // The callback is moved out under the lock and called after releasing it, so it runs at most
    // once and may call back into the timer.
    cb = std::move(on_timeout_);
  }
  impl_->timer.cancel();
  if (cb) cb();
}

void ActivityTimer::stop() {
  {
    std::lock_guard lk(mu_);
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
    ++generation_;
    on_timeout_ = nullptr;
  }
  // The wait is cancelled on the executor because the timer is only used there.
  asio::dispatch(impl_->ex, [self = shared_from_this()] { self->impl_->timer.cancel(); });
}

}  // namespace vexlo::common::signal
