#include "common/task/blocking_pool.h"

#include <system_error>

namespace vexlo::common::task {

BlockingPool::BlockingPool(size_t threads, size_t queue_limit) : queue_limit_(queue_limit) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      // Out of threads: serve with those that started (none: refuse all work).
      break;
    }
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

bool BlockingPool::TryPost(std::function<void()>& job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || workers_.empty()) return false;
    // A job waits only when no worker is free; at most queue_limit_ of them.
    size_t idle = workers_.size() - running_;
    if (queue_.size() >= idle + queue_limit_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

size_t BlockingPool::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

void BlockingPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --running_;
  }
}

}  // namespace vexlo::common::task
