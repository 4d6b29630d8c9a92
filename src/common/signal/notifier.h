#pragma once
// Notifier: a one-slot wake-up queue. signal() puts a token when the slot is empty and never
// blocks; wait() takes the token, suspending until one arrives. Thread-safe: the waiter and
// the signalling side may run on different io threads (the waiter resumes on its own).
#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace vexlo::common::signal {

class Notifier {
 public:
  // `ex` is only the channel's nominal executor; waiters always resume on their own.
  explicit Notifier(asio::any_io_executor ex);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Signal();
  // Takes the token. Returns at once, without a token, after shutdown().
  asio::awaitable<void> Wait();
  // As wait(), but gives up after d: false when the time passed first.
  asio::awaitable<bool> WaitFor(std::chrono::nanoseconds d);
  // Wakes every current and future waiter for good.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlo::common::signal
