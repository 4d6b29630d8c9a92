/*
 * Keeps a bounded, mutex-guarded queue of recent log entries that the process logger writes and
 * the log command reads.
 */
#include "shell/log_ring.h"

#include "shell/constants.h"

namespace vexlo::shell {

size_t LogRing::write(std::string_view entry) {
  size_t len = entry.size();
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.remove_suffix(1);
  std::lock_guard lock(mu_);
  entries_.emplace_back(entry);
  bytes_ += entry.size();
  // In the process ring the 501st entry drops the oldest; an entry over 1 MiB drops all others but
  // stays alone.
  while (entries_.size() > capacity_ || (bytes_ > byte_capacity_ && entries_.size() > 1)) {
    bytes_ -= entries_.front().size();
    entries_.pop_front();
  }
  return len;
}

std::vector<std::string> LogRing::last(size_t n) const {
  std::lock_guard lock(mu_);
  // An n of zero gives an empty list.
  size_t from = n < entries_.size() ? entries_.size() - n : 0;
  return std::vector<std::string>(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end());
}

LogRing& ProcessLogRing() {
  static LogRing ring(kRingCapacity, kRingByteCapacity);
  return ring;
}

std::vector<std::string> LastLog(size_t n) { return ProcessLogRing().last(n); }

}  // namespace vexlo::shell
