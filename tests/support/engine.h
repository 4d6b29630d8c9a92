#pragma once
// Test support for engine code: running coroutines on the engine's io threads, capturing the
// engine log, and the process-wide registries.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/log/handler.h"
#include "common/task/io_pool.h"

namespace vexlo::test {

// Fills the process-wide registries once (every engine package).
void RegisterEngine();

// Runs the coroutine made by `make` on an engine io thread and waits for its result. Objects
// that live on io threads (sockets, connections) must be used inside such a coroutine.
template <class F>
auto RunOnPool(F make) -> typename decltype(make())::value_type {
  using T = typename decltype(make())::value_type;
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(
      common::task::IoPool::Default().Next(),
      [&p, make = std::move(make)]() mutable -> asio::awaitable<void> { p.set_value(co_await make()); },
      asio::detached);
  return f.get();
}

// Collects every engine log message while it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  common::log::HandlerToken token_;
};

}  // namespace vexlo::test
