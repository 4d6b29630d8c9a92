#pragma once
// The log ring: the most recent log entries, oldest first, for the control channel's `log`
// command. Every write and every read takes the ring's own mutex.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::shell {

class LogRing {
 public:
  // At most `capacity` entries of together at most `byte_capacity` bytes.
  LogRing(size_t capacity, size_t byte_capacity) : capacity_(capacity), byte_capacity_(byte_capacity) {}
  // Appends one whole entry without its trailing carriage returns and line feeds, dropping
  // the oldest entries while the ring holds too many or too many bytes (the newest entry
  // always stays). Reports the whole input as written.
  size_t write(std::string_view entry);
  // The last `n` entries, oldest first (all of them when there are no more than `n`).
  std::vector<std::string> last(size_t n) const;

 private:
  const size_t capacity_;
  const size_t byte_capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> entries_;
  size_t bytes_ = 0;
};

// The process's ring (500 entries, 1 MiB).
LogRing& ProcessLogRing();
// The last `n` entries of the process's ring.
std::vector<std::string> LastLog(size_t n);

}  // namespace vexlo::shell
