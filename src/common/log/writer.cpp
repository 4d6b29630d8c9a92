/*
 * Provides the console and file targets and the GeneralWriter, which feeds a target from a worker
 * thread. Write queues text under mu_ and starts a task when none runs, joining the previous,
 * finished thread outside the lock. Run opens the target, drains queue_ with the lock released
 * around each write, and clears running_ as it ends. Close sets closed_ so later writes are
 * refused, wakes the task and joins it; the destructor calls Close, so no task outlives the object
 * whose this it captures.
 */
#include "common/log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/log/message.h"

namespace vexlo::common::log {

namespace {

class Console final : public LogTarget {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

class File final : public LogTarget {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() override { ::close(fd_); }
  void Write(std::string_view line) override {
    // Loops over partial writes and retries after EINTR. Any other failure, or a zero-byte write,
    // abandons the rest of the line.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

TargetOpener ConsoleTarget() {
  return []() -> Result<std::unique_ptr<LogTarget>> { return std::unique_ptr<LogTarget>(std::make_unique<Console>()); };
}

TargetOpener FileTarget(std::string path) {
  return [path = std::move(path)]() -> Result<std::unique_ptr<LogTarget>> {
    // O_APPEND places each write at the end of the file. O_CLOEXEC keeps the descriptor out of
    // child processes. A failure becomes an error naming the path and the errno text.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::New("common/log", "open " + path + ": " + std::strerror(errno));
    return std::unique_ptr<LogTarget>(std::make_unique<File>(fd));
  };
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long micros = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so before the epoch the remainder is negative. For us = -1,
  // secs is 0 and micros is -1, corrected to secs -1 and micros 999999.
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

GeneralWriter::GeneralWriter(TargetOpener open, std::chrono::milliseconds idle) : open_(std::move(open)), idle_(idle) {}

GeneralWriter::~GeneralWriter() { Close(); }

bool GeneralWriter::Write(std::string text) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kQueueSize) return false;
    queue_.push_back(std::move(text));
    if (running_) {
      cv_.notify_one();
      return true;
    }
    // The previous task has finished (it clears running_ as its last step); reap it
    // outside the lock.
    finished = std::move(task_);
    running_ = true;
    task_ = std::thread([this] { Run(); });
  }
  if (finished.joinable()) finished.join();
  return true;
}

void GeneralWriter::Close() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    task = std::move(task_);
  }
  cv_.notify_all();
  if (task.joinable()) task.join();
}

bool GeneralWriter::TaskRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

void GeneralWriter::Run() {
  // Opened without the lock held. On failure the queued text stays in queue_ until the next Write
  // starts a new task.
  auto target = open_();
  std::unique_lock lock(mu_);
  if (!target) {
    running_ = false;
    return;
  }
  bool wrote = false;
  auto tick = std::chrono::steady_clock::now() + idle_;
  while (true) {
    if (!queue_.empty()) {
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      // Formatting and output happen unlocked, so Write callers never wait on the target.
      lock.unlock();
      std::string line = FormatLogTime(std::chrono::system_clock::now());
      line += ' ';
      AppendEscaped(line, text);
      line += "\r\n";
      (*target)->Write(line);
      wrote = true;
      lock.lock();
      continue;
    }
    // Checked only once the queue is empty, so a closed writer still drains what was queued.
    if (closed_) break;
    if (cv_.wait_until(lock, tick) == std::cv_status::timeout) {
      if (!queue_.empty()) continue;
      // An idle period with nothing written ends the task; a period with writes just starts
      // another period.
      if (!wrote) break;
      wrote = false;
      tick = std::chrono::steady_clock::now() + idle_;
    }
  }
  // Cleared under the lock, so a Write from here on starts a fresh task instead of queuing for
  // this one.
  running_ = false;
  lock.unlock();
  target->reset();
}

}  // namespace vexlo::common::log
