#pragma once
// Periodic: runs a task at once and then every `interval` after each completion (one timer at
// a time) on the io thread that started it, until closed or until the task fails.
#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/result.h"

namespace vexlo::common::task {

class Periodic : public std::enable_shared_from_this<Periodic> {
 public:
  using Execute = std::function<asio::awaitable<Status>()>;
  static std::shared_ptr<Periodic> make(std::chrono::nanoseconds interval, Execute execute);
  ~Periodic();

  // Runs the first execution and returns its error (a failure stops the task); later runs
  // continue in the background.
  asio::awaitable<Status> Start();
  // Stops the task; a run in progress finishes, no further run starts.
  Status Close();

 private:
  struct Impl;
  Periodic(std::chrono::nanoseconds interval, Execute execute);
  asio::awaitable<void> loop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlo::common::task
