#pragma once
// Retrying an operation a bounded number of times with growing pauses between attempts.
#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/result.h"

namespace vexlo::common::session {
class ConnectionContext;
}

namespace vexlo::common::retry {

// "all retry attempts failed": the cause of the error that On returns when every attempt
// failed.
const Error& AllAttemptsFailed();

class Strategy {
 public:
  Strategy(int attempts, std::function<std::chrono::milliseconds()> next_delay)
      : attempts_(attempts), next_delay_(std::move(next_delay)) {}

  // Runs `method` up to the number of attempts, pausing (on a timer) between attempts but not
  // after the last one. Returns at once on success, and with "context canceled" when `ctx`
  // (may be null) is cancelled before or during a pause. Consecutive failures with the same
  // text are recorded once.
  asio::awaitable<Status> On(std::function<asio::awaitable<Status>()> method,
                             std::shared_ptr<session::ConnectionContext> ctx = nullptr);

 private:
  int attempts_;
  std::function<std::chrono::milliseconds()> next_delay_;
};

// Pauses of 0, delay, 2 x delay, 3 x delay ... milliseconds.
Strategy ExponentialBackoff(int attempts, int delay_ms);

}  // namespace vexlo::common::retry
