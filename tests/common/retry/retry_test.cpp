/*
 * Tests retry::Strategy. On runs an attempt up to the given count, calling the delay function
 * between failures, and folds the failures into one error matching AllAttemptsFailed. run drives a
 * coroutine to completion on an io_context and returns its Status.
 */
#include "common/retry/retry.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "common/session/connection_context.h"

namespace vexlo::common::retry {
namespace {

Status run(asio::io_context& io, asio::awaitable<Status> aw) {
  Status out;
  bool done = false;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, Status s) {
    out = s;
    done = true;
  });
  // restart lets the context run again after an earlier run stopped it. run_one repeats until the
  // completion handler has fired, and any exception is dropped.
  io.restart();
  while (!done) io.run_one();
  return out;
}

TEST(Retry, PausesOnlyBetweenAttempts) {
  asio::io_context io;
  int delays = 0, attempts = 0;
  Strategy s(5, [&] {
    ++delays;
    return std::chrono::milliseconds(1);
  });
  Status err = run(io, s.On([&]() -> asio::awaitable<Status> {
    ++attempts;
    // Attempts 1–2 fail with "refused" and 3–5 with "timed out". After collapsing, each message
    // appears once.
    co_return Error::New("test", attempts < 3 ? "refused" : "timed out");
  }));
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(delays, 4);  // no pause after the last failure
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(AllAttemptsFailed()));
  // Repeated failures are recorded once each.
  EXPECT_NE(err.String().find("[test: refused | test: timed out]"), std::string::npos) << err.String();

  attempts = 0;
  // A success on the second attempt ends the loop early with an empty status.
  EXPECT_FALSE(run(io, s.On([&]() -> asio::awaitable<Status> { co_return ++attempts < 2 ? Error::New("x") : Status{}; })));
  EXPECT_EQ(attempts, 2);
}

TEST(Retry, StopsWhenTheConnectionIsCancelled) {
  asio::io_context io;
  auto ctx = session::ConnectionContext::make(io.get_executor());
  int attempts = 0;
  // An hour-long pause after the first failure, cut short by the cancellation.
  Strategy s(5, [] { return std::chrono::hours(1); });
  // After 20 ms the cancel interrupts the hour-long pause. So only one attempt runs, and the exact
  // CanceledError object is returned (Same).
  asio::steady_timer later(io, std::chrono::milliseconds(20));
  later.async_wait([&](std::error_code) { ctx->cancel(); });
  Status err = run(io, s.On(
                           [&]() -> asio::awaitable<Status> {
                             ++attempts;
                             co_return Error::New("refused");
                           },
                           ctx));
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(err.Same(session::ConnectionContext::CanceledError())) << err.String();
}

}  // namespace
}  // namespace vexlo::common::retry
