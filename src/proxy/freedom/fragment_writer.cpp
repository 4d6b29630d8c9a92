/*
 * Sends a connection's writes according to fragment plans. Each write increments count_ and asks
 * PlanFragment how to send the data. An empty plan writes the data whole; otherwise each planned
 * piece is written and then followed by its pause.
 */
#include "proxy/freedom/fragment_writer.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vexlo::proxy::freedom {

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  // Zero or negative pauses return at once without creating a timer.
  if (d <= std::chrono::milliseconds::zero()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<Status> FragmentWriter::Write(std::span<const uint8_t> data) {
  // The counter is incremented first, so the first write is number 1, which the TLS-hello check
  // relies on.
  auto plan = PlanFragment(f_, ++count_, data);
  if (plan.empty()) co_return (co_await conn_->Write(data)).err;
  for (const auto& w : plan) {
    auto r = co_await conn_->Write(w.bytes);
    // The pause runs before the error check, so a failed piece still waits out its pause.
    co_await Pause(w.pause);
    if (r.err) co_return r.err;
  }
  co_return Status{};
}

asio::awaitable<Status> FragmentWriter::WriteMultiBuffer(common::buf::MultiBuffer mb) {
  for (auto* b : mb) {
    // Empty buffers are skipped and not counted as writes.
    if (b->IsEmpty()) continue;
    // The first failing buffer ends the loop, and any later buffers are not written.
    if (Status err = co_await Write(b->Bytes())) co_return err;
  }
  co_return Status{};
}

}  // namespace vexlo::proxy::freedom
