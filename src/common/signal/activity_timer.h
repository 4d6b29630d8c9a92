#pragma once
// ActivityTimer: ends a connection after a period without traffic. Update() is one relaxed
// atomic store (the copy loop calls it per chunk); one steady timer on the connection's io
// thread re-checks the flag once per period and fires once when no activity was recorded
// since the previous check. Thread-safe.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

namespace vexlo::common::signal {

class ActivityTimer : public std::enable_shared_from_this<ActivityTimer> {
 public:
  // Starts checking every `timeout`; `on_timeout` runs once, on `ex`, when the timer fires
  // (handlers pass the cancellation of their connection's context, held weakly).
  static std::shared_ptr<ActivityTimer> CancelAfterInactivity(asio::any_io_executor ex,
                                                                std::function<void()> on_timeout,
                                                                std::chrono::nanoseconds timeout);
  ~ActivityTimer();

  void Update() { active_.store(true, std::memory_order_relaxed); }
  // Changes the period: ignored once fired; 0 fires at once; otherwise restarts the check
  // (it runs at once and then every d) and records one activity, so the timer fires at the
  // earliest one full period after the last activity or this call.
  void SetTimeout(std::chrono::nanoseconds d);
  // Stops checking without firing and drops the callback (connection finished).
  void stop();
  bool fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  struct Impl;
  ActivityTimer(asio::any_io_executor ex, std::function<void()> on_timeout);
  void arm(std::chrono::nanoseconds d, uint64_t gen);
  void check(std::chrono::nanoseconds d, uint64_t gen);
  void fire();

  std::atomic<bool> active_{false};
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  uint64_t generation_ = 0;  // under mu_: a newer SetTimeout makes older checks void
  std::function<void()> on_timeout_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlo::common::signal
