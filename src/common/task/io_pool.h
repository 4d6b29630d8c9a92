#pragma once
// The engine's io threads: one io_context per thread (as many as the machine has cores, at
// least two), started on first use and kept for the life of the process. Listeners hand each
// accepted connection to the next thread in turn; the connection and all of its tasks stay on
// that thread.
#include <cstddef>
#include <future>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

namespace vexlo::common::task {

class IoPool {
 public:
  static IoPool& Default();
  // The next thread's executor, in turn.
  asio::any_io_executor Next();
  size_t Size() const;
  // True on one of the pool's io threads (of any pool).
  static bool OnIoThread();

  struct Impl;

 private:
  IoPool();
  Impl* impl_;
};

// True when the calling thread is the one running `ex` (an io_context executor).
bool RunningIn(const asio::any_io_executor& ex);

// Runs `f` on `ex`'s thread and waits for its result; at once when already there. For
// closing objects that live on an io thread from outside it. Never call it from another io
// thread while that thread's objects wait on the caller (it blocks).
template <class F>
auto RunOn(const asio::any_io_executor& ex, F f) -> std::invoke_result_t<F&> {
  if (RunningIn(ex)) return f();
  std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
  auto result = task.get_future();
  asio::post(ex, [&task] { task(); });
  return result.get();
}

}  // namespace vexlo::common::task
