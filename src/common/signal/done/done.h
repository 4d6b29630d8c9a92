#pragma once
// done::Instance: a one-shot event. close() fires it once (later calls do nothing); done()
// tests it without blocking; wait() suspends until it fires. Thread-safe.
#include <atomic>

#include "common/signal/notifier.h"

namespace vexlo::common::signal::done {

class Instance {
 public:
  explicit Instance(asio::any_io_executor ex) : event_(std::move(ex)) {}
  // Fires the event; returns success also when it had fired before.
  void close() {
    if (!fired_.exchange(true, std::memory_order_acq_rel)) event_.shutdown();
  }
  bool done() const { return fired_.load(std::memory_order_acquire); }
  asio::awaitable<void> wait() { return event_.wait(); }

 private:
  std::atomic<bool> fired_{false};
  Notifier event_;  // never signalled: only shut down, which releases every waiter
};

}  // namespace vexlo::common::signal::done
