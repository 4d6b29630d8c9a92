#include "common/task/io_pool.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace vexlo::common::task {

struct IoPool::Impl {
  struct Thread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Thread>> threads;
  std::atomic<size_t> next{0};
};

IoPool::IoPool() : impl_(new Impl) {
  size_t n = std::max<size_t>(2, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) {
    auto t = std::make_unique<Impl::Thread>();
    auto* io = &t->io;
    t->thread = std::thread([io] { io->run(); });
    // The threads run until the process ends.
    t->thread.detach();
    impl_->threads.push_back(std::move(t));
  }
}

IoPool& IoPool::Default() {
  // Never destroyed: io threads may still run while static objects are torn down at exit.
  static IoPool* pool = new IoPool();
  return *pool;
}

asio::any_io_executor IoPool::Next() {
  size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->threads.size();
  return impl_->threads[i]->io.get_executor();
}

size_t IoPool::Size() const { return impl_->threads.size(); }

bool RunningIn(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

}  // namespace vexlo::common::task
