#pragma once
// TaskGroup: the tasks of one connection. Every task runs on the connection's io executor;
// Cancel (from any thread) sends each running task a terminal cancellation, and Join resumes
// only when every task has finished, so the connection's state (sockets, TLS state, pipes) may
// be freed right after Join without a task still suspended inside it.
//
// A cancelled task's pending operation completes with operation_aborted (the group switches
// off asio's throw-on-cancel, so it arrives as an error value). Operations the task starts
// after the cancellation are not aborted by it: the connection's cancel hooks (closing its
// sockets, interrupting its pipes) make those fail, so cancel the connection's context too.
//
// All bookkeeping happens on the group's executor; Spawn, Cancel and Running may be called
// from any thread, Join must be awaited on the group's executor.
#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/result.h"

namespace vexlo::common::task {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> make(asio::any_io_executor ex);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const asio::any_io_executor& executor() const { return ex_; }

  // Starts `task` on the group's executor. A task spawned after Cancel starts cancelled: it
  // never runs its body.
  void Spawn(asio::awaitable<void> task);
  // As Spawn, for a task with a result: `on_done` (may be empty) gets it on the executor.
  void Spawn(asio::awaitable<Status> task, std::function<void(Status)> on_done);
  // Cancels every task, now and later. Any thread; idempotent.
  void Cancel();
  bool cancelled() const;
  // Resumes when no task is running (at once when none is).
  asio::awaitable<void> Join();
  // Cancel, then Join.
  asio::awaitable<void> CancelAndJoin();
  // Tasks spawned and not yet finished.
  size_t Running() const;

  struct Impl;

 private:
  explicit TaskGroup(asio::any_io_executor ex);
  // Starts a task already wrapped in its bottom frame.
  void Launch(asio::awaitable<void> task);
  void CancelHere();
  asio::any_io_executor ex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlo::common::task
