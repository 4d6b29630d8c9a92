#pragma once
// done::Instance: a one-shot event. Close() fires it once (later calls do nothing); Done()
// tests it without blocking; Wait() suspends until it fires. Thread-safe.
#include <atomic>

#include "common/signal/notifier.h"

namespace vexlo::common::signal::done {

class Instance {
 public:
  explicit Instance(asio::any_io_executor ex) : event_(std::move(ex)) {}
  // Fires the event; returns success also when it had fired before.
  void Close() {
    if (!fired_.exchange(true, std::memory_order_acq_rel)) event_.shutdown();
  }
  bool Done() const { return fired_.load(std::memory_order_acquire); }
  asio::awaitable<void> Wait() { return event_.Wait(); }

 private:
  std::atomic<bool> fired_{false};
  Notifier event_;  // never signalled: only shut down, which releases every waiter
};

}  // namespace vexlo::common::signal::done
