#include "common/buf/timeout_reader.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "common/signal/notifier.h"

namespace vexlo::common::buf {

struct TimeoutWrapperReader::Pending {
  ReadResult result;
  bool done = false;  // written and read on the one io thread of the connection
  signal::Notifier completed;
  explicit Pending(asio::any_io_executor ex) : completed(std::move(ex)) {}
};

TimeoutWrapperReader::TimeoutWrapperReader(std::shared_ptr<Reader> r, std::shared_ptr<StatCounter> counter)
    : r_(std::move(r)), counter_(std::move(counter)) {}

TimeoutWrapperReader::~TimeoutWrapperReader() = default;

asio::awaitable<ReadResult> TimeoutWrapperReader::collect(std::optional<std::chrono::nanoseconds> d) {
  if (!pending_) {
    auto ex = co_await asio::this_coro::executor;
    auto p = std::make_shared<Pending>(ex);
    pending_ = p;
    // The background read owns the inner reader and the slot it fills.
    asio::co_spawn(
        ex,
        [p, r = r_]() -> asio::awaitable<void> {
          p->result = co_await r->ReadMultiBuffer();
          p->done = true;
          p->completed.Signal();
        },
        asio::detached);
  }
  auto p = pending_;
  if (!p->done) {
    if (d) {
      bool ok = co_await p->completed.WaitFor(*d);
      if (!ok && !p->done) co_return ReadResult{};
    } else {
      while (!p->done) co_await p->completed.Wait();
    }
  }
  pending_.reset();
  if (counter_) counter_->Add(p->result.mb.Len());
  co_return std::move(p->result);
}

asio::awaitable<ReadResult> TimeoutWrapperReader::ReadMultiBuffer() {
  // Not a coroutine itself: with nothing pending and nothing to count, the caller awaits the
  // inner read directly (one frame less for an idle connection).
  if (pending_) return collect(std::nullopt);
  if (!counter_) return r_->ReadMultiBuffer();
  return CountedRead();
}

asio::awaitable<ReadResult> TimeoutWrapperReader::CountedRead() {
  ReadResult r = co_await r_->ReadMultiBuffer();
  counter_->Add(r.mb.Len());
  co_return r;
}

asio::awaitable<ReadResult> TimeoutWrapperReader::ReadMultiBufferTimeout(std::chrono::nanoseconds d) {
  return collect(d);
}

asio::awaitable<ReadResult> EndpointOverrideReader::ReadMultiBuffer() {
  ReadResult r = co_await r_->ReadMultiBuffer();
  for (auto* b : r.mb)
    if (b->UDP && b->UDP->address == original_) b->UDP->address = dest_;
  co_return r;
}

asio::awaitable<Status> EndpointOverrideWriter::WriteMultiBuffer(MultiBuffer mb) {
  for (auto* b : mb)
    if (b->UDP && b->UDP->address == dest_) b->UDP->address = original_;
  co_return co_await w_->WriteMultiBuffer(std::move(mb));
}

}  // namespace vexlo::common::buf
