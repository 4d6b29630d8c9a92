#pragma once
// Running coroutines to completion in tests.
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace vexlo::testing {

// Runs `aw` on `io` until it finishes (the context runs other work meanwhile).
inline void RunCo(asio::io_context& io, asio::awaitable<void> aw) {
  bool done = false;
  std::exception_ptr ex;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    ex = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (ex) std::rethrow_exception(ex);
}

template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  RunCo(io, [](asio::awaitable<T> a, std::optional<T>* o) -> asio::awaitable<void> {
    o->emplace(co_await std::move(a));
  }(std::move(aw), &out));
  return std::move(*out);
}

inline asio::awaitable<void> SleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `cond` until true or ~60 s pass (generous for loaded machines).
template <class F>
bool WaitUntil(F cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace vexlo::testing
