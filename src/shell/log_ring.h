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
  explicit LogRing(size_t capacity) : capacity_(capacity) {}
  // Appends one whole entry without its trailing carriage returns and line feeds, dropping
  // the oldest entry when the ring is full. Reports the whole input as written.
  size_t write(std::string_view entry);
  // The last `n` entries, oldest first (all of them when there are no more than `n`).
  std::vector<std::string> last(size_t n) const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> entries_;
};

// The process's ring (500 entries).
LogRing& log_ring();
// The last `n` entries of the process's ring.
std::vector<std::string> last_log(size_t n);

}  // namespace vexlo::shell
