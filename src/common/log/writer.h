#pragma once
// The general log writer: callers hand it messages without ever waiting for output.
//
// Messages go into a queue of 128; when it is full the message is dropped. One writing task
// (a thread) at most takes them out in order and writes "YYYY/MM/DD HH:MM:SS.uuuuuu text\r\n"
// to its target. The task opens the target when it starts and ends, closing the target,
// after an idle period (60 s) without anything written or when the writer is closed; the
// next message starts a new one. If the target cannot be opened the task ends and the
// queued messages wait for the next task.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/handler.h"
#include "common/result.h"

namespace vexlo::common::log {

// Where a writer's lines go.
class LogTarget {
 public:
  virtual ~LogTarget() = default;
  virtual void Write(std::string_view line) = 0;
};

// Opens a target; called by each writing task as it starts.
using TargetOpener = std::function<Result<std::unique_ptr<LogTarget>>()>;

// Standard output.
TargetOpener ConsoleTarget();
// A file opened for appending, created with permission bits 0600.
TargetOpener FileTarget(std::string path);

class GeneralWriter : public Handler {
 public:
  static constexpr size_t kQueueSize = 128;

  explicit GeneralWriter(TargetOpener open, std::chrono::milliseconds idle = std::chrono::seconds(60));
  ~GeneralWriter() override;
  GeneralWriter(const GeneralWriter&) = delete;
  GeneralWriter& operator=(const GeneralWriter&) = delete;

  void Handle(const Message& msg) override { Write(msg.String()); }
  // Queues one line of text; false when it was dropped.
  bool Write(std::string text);
  // Ends the writing task after it has written what is queued; later messages are dropped.
  void Close();
  // True while a writing task runs.
  bool TaskRunning() const;

 private:
  void Run();

  TargetOpener open_;
  std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool running_ = false;
  bool closed_ = false;
  std::thread task_;
};

// The local time of `t` as "YYYY/MM/DD HH:MM:SS.uuuuuu".
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace vexlo::common::log
