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
          p->result = co_await r->read_multi_buffer();
          p->done = true;
          p->completed.signal();
        },
        asio::detached);
  }
  auto p = pending_;
  if (!p->done) {
    if (d) {
      bool ok = co_await p->completed.wait_for(*d);
      if (!ok && !p->done) co_return ReadResult{};
    } else {
      while (!p->done) co_await p->completed.wait();
    }
  }
  pending_.reset();
  if (counter_) counter_->add(p->result.mb.len());
  co_return std::move(p->result);
}

asio::awaitable<ReadResult> TimeoutWrapperReader::read_multi_buffer() {
  if (!pending_) {
    ReadResult r = co_await r_->read_multi_buffer();
    if (counter_) counter_->add(r.mb.len());
    co_return r;
  }
  co_return co_await collect(std::nullopt);
}

asio::awaitable<ReadResult> TimeoutWrapperReader::read_multi_buffer_timeout(std::chrono::nanoseconds d) {
  return collect(d);
}

asio::awaitable<ReadResult> EndpointOverrideReader::read_multi_buffer() {
  ReadResult r = co_await r_->read_multi_buffer();
  for (auto* b : r.mb)
    if (b->udp && b->udp->address == original_) b->udp->address = dest_;
  co_return r;
}

asio::awaitable<Status> EndpointOverrideWriter::write_multi_buffer(MultiBuffer mb) {
  for (auto* b : mb)
    if (b->udp && b->udp->address == dest_) b->udp->address = original_;
  co_return co_await w_->write_multi_buffer(std::move(mb));
}

}  // namespace vexlo::common::buf
