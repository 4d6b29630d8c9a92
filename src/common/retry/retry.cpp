/*
 * Runs an awaitable operation again and again until it succeeds or the attempts run out.
 * Strategy::On asks next_delay_ for each pause and waits on a steady_timer, which a cancel hook on
 * the connection context can cut short. ExponentialBackoff supplies pauses that grow by a fixed
 * step from zero. The failure texts are joined into one bracketed list with AllAttemptsFailed as
 * its base.
 */
#include "common/retry/retry.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <vector>

#include "common/session/connection_context.h"

namespace vexlo::common::retry {

const Error& AllAttemptsFailed() {
  static const Error& e = *new Error(Error::New("common/retry", "all retry attempts failed"));
  return e;
}

asio::awaitable<Status> Strategy::On(std::function<asio::awaitable<Status>()> method,
                                     std::shared_ptr<session::ConnectionContext> ctx) {
  std::vector<std::string> failures;
  // With attempts_ at 0 or below, the loop never runs and the result is "[]" with
  // AllAttemptsFailed.
  for (int attempt = 0; attempt < attempts_; ++attempt) {
    if (ctx && ctx->cancelled()) co_return session::ConnectionContext::CanceledError();
    Status err = co_await method();
    if (!err) co_return Status{};
    std::string text = err.String();
    // Only repeats in a row are dropped: failures A, A, B, A give [A | B | A].
    if (failures.empty() || failures.back() != text) failures.push_back(std::move(text));
    if (attempt + 1 >= attempts_) break;  // no pause after the last failure
    auto delay = next_delay_();
    // A zero pause, such as the first one from ExponentialBackoff, retries at once without a
    // timer.
    if (delay <= std::chrono::milliseconds::zero()) continue;
    // The hook holds a shared_ptr to the timer, so the timer is still alive if the hook fires.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, delay);
    session::ConnectionContext::HookId hook = 0;
    if (ctx) hook = ctx->OnCancel([timer] { timer->cancel(); });
    (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ctx && hook) ctx->RemoveHook(hook);
  }
  if (ctx && ctx->cancelled()) co_return session::ConnectionContext::CanceledError();
  std::string list = "[";
  for (size_t i = 0; i < failures.size(); ++i) list += (i ? " | " : "") + failures[i];
  list += "]";
  co_return Error::New("common/retry", list).Base(AllAttemptsFailed());
}

Strategy ExponentialBackoff(int attempts, int delay_ms) {
  // The counter is shared, so copies of the Strategy and later On calls continue one sequence:
  // with delay_ms 100 the pauses are 0, 100, 200.
  auto next = std::make_shared<int>(0);
  return Strategy(attempts, [next, delay_ms] {
    auto d = std::chrono::milliseconds(*next);
    *next += delay_ms;
    return d;
  });
}

}  // namespace vexlo::common::retry
