#pragma once
// A small fixed set of threads for work that blocks (the C library's resolver, control
// requests that wait on a teardown), with a bounded queue. Nothing here ever grows with the
// load: when every thread is busy and the queue is full, TryPost refuses the work and the
// caller answers "busy" (or fails its lookup) instead of queueing without end. A pool whose
// threads could not be started refuses everything; it never ends the process.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlo::common::task {

class BlockingPool {
 public:
  // `threads` workers, at most `queue_limit` jobs waiting behind the running ones.
  BlockingPool(size_t threads, size_t queue_limit);
  // Waits for the running jobs, drops the queued ones.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; false (and `job` untouched) when the queue is full or the pool is stopping.
  bool TryPost(std::function<void()>& job);
  bool TryPost(std::function<void()>&& job) { return TryPost(job); }

  size_t Threads() const { return workers_.size(); }
  // Jobs queued or running now.
  size_t Pending() const;

 private:
  void Run();

  const size_t queue_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vexlo::common::task
