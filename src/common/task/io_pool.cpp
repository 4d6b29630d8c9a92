#include "common/task/io_pool.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/error.hpp>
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

namespace {

IoPool::Impl* g_impl = nullptr;
thread_local bool t_io_thread = false;

// At exit the io threads stop before static objects go away (a thread still running would
// touch them while they are destroyed).
void StopThreads() {
  if (!g_impl) return;
  for (auto& t : g_impl->threads) t->io.stop();
  for (auto& t : g_impl->threads)
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
}

}  // namespace

IoPool::IoPool() : impl_(new Impl) {
#ifdef SIGPIPE
  // A write to a socket whose peer has gone (a splice cannot say MSG_NOSIGNAL) must fail that
  // connection with EPIPE, not end the process. A handler the embedding program set stays.
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
#endif
  // The error categories are static objects too: made before the exit handler is entered,
  // they are destroyed after it has run.
  (void)std::system_category();
  (void)std::generic_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)asio::error::get_misc_category();
  size_t n = std::max<size_t>(2, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) {
    auto t = std::make_unique<Impl::Thread>();
    auto* io = &t->io;
    t->thread = std::thread([io] {
      t_io_thread = true;
      io->run();
    });
    impl_->threads.push_back(std::move(t));
  }
  g_impl = impl_;
  std::atexit(StopThreads);
}

IoPool& IoPool::Default() {
  // Never destroyed: its threads are stopped at exit instead.
  static IoPool* pool = new IoPool();
  return *pool;
}

asio::any_io_executor IoPool::Next() {
  size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->threads.size();
  return impl_->threads[i]->io.get_executor();
}

bool IoPool::OnIoThread() { return t_io_thread; }

size_t IoPool::Size() const { return impl_->threads.size(); }

bool RunningIn(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

}  // namespace vexlo::common::task
