/*
 * Implements the pipe as one shared State behind a Reader and a Writer, both made by New. A write
 * appends buffer handles to the queue under the mutex and signals the reader. A read moves the
 * whole queue out at once, drops its accounting, signals writers and may run the producer's
 * low-water callback. Queued capacity is tallied per pipe and in a process-wide counter, so
 * writers are held back by the pipe's limit or the shared budget. Close, Interrupt and the
 * destructors move the state machine and wake waiters, which then recheck the state.
 */
#include "transport/pipe/pipe.h"

#include <atomic>
#include <mutex>

#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/io_errors.h"
#include "common/session/connection_context.h"
#include "common/signal/notifier.h"
#include "features/policy/policy.h"

namespace vexlo::transport::pipe {

using common::buf::MultiBuffer;
using common::buf::ReadResult;
namespace buf = common::buf;

// Open takes writes; Closed still lets the reader drain what is queued before end of stream;
// Errored fails both sides with the closed-pipe error.
enum class PipeState { Open, Closed, Errored };

namespace {
// Only append adds to this tally; ForgetQueued and ~State take it back, so buffers a reader has
// taken no longer count against the budget.
std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_budget{kDefaultMemoryBudget};
}  // namespace

void SetMemoryBudget(int64_t bytes) { g_budget.store(bytes, std::memory_order_relaxed); }
int64_t MemoryBudget() { return g_budget.load(std::memory_order_relaxed); }
int64_t MemoryInUse() { return g_in_use.load(std::memory_order_relaxed); }
// A negative budget turns the check off. With the default budget of 268435456 bytes, 268435457 in
// use is over it and exactly 268435456 is not.
bool OverBudget() {
  int64_t b = MemoryBudget();
  return b >= 0 && MemoryInUse() > b;
}

const Error& BufferFull() {
  static const Error& e = *new Error(Error::New("buffer full"));
  return e;
}

struct State {
  std::mutex mu;
  MultiBuffer data;
  int64_t queued_cap = 0;  // capacity of the queued buffers (what the limit counts)
  int64_t queued_len = 0;  // content bytes queued
  PipeState state = PipeState::Open;
  Error pending;  // one error handed over by ReturnAnError
  Options opt;
  common::signal::Notifier read_signal;
  common::signal::Notifier write_signal;
  // The producer's low-water callback (under mu).
  int64_t low_mark = 0;
  std::function<void()> on_low;

  // Both notifiers share one nominal executor: the first copies `ex` and only the second,
  // initialised after it, moves it.
  State(asio::any_io_executor ex, Options o) : opt(o), read_signal(ex), write_signal(std::move(ex)) {}
  // Buffers still queued when the last end goes away are returned to the global tally here.
  ~State() { g_in_use.fetch_sub(queued_cap, std::memory_order_relaxed); }

  // Under mu: empties the queue's accounting (the caller moves or releases `data`).
  void ForgetQueued() {
    g_in_use.fetch_sub(queued_cap, std::memory_order_relaxed);
    queued_cap = queued_len = 0;
  }
  // Under mu: the callback when the queue is at or below the mark.
  std::function<void()> TakeLow(bool any) {
    // With `any` set (close or interrupt) the callback runs whatever is queued; otherwise it runs
    // only once capacity is at or below the mark. The exchange hands each callback out once.
    if (on_low && (any || queued_cap <= low_mark)) return std::exchange(on_low, nullptr);
    return nullptr;
  }
  // Under mu: may `mb` be appended now?
  bool full() const {
    // Tested before appending: with limit 16384 and 16000 queued, an 8192-byte buffer still goes
    // in (24192 queued) and only the next write waits.
    if (opt.limit >= 0 && queued_cap > opt.limit) return true;
    // An empty pipe is never held back by the global budget, so every flow can still move one
    // write while memory is short.
    return queued_cap > 0 && OverBudget();
  }
  void append(MultiBuffer& mb) {
    // Capacity feeds the limits and length feeds Len; the global counter grows by the same
    // capacity that ForgetQueued later removes.
    int64_t cap = 0;
    for (auto* b : mb) {
      cap += b->Cap();
      queued_len += b->Len();
    }
    queued_cap += cap;
    g_in_use.fetch_add(cap, std::memory_order_relaxed);
    common::buf::MergeMulti(data, std::move(mb));
  }

  // Wakes both sides for good (the pipe is no longer open).
  void FireDone() {
    read_signal.shutdown();
    write_signal.shutdown();
  }

  void Interrupt() {
    std::function<void()> low;
    {
      std::lock_guard lk(mu);
      // Queued data is dropped. A closed pipe that still held data turns errored, so the reader
      // gets the closed-pipe error rather than a clean end of stream; a closed, drained pipe stays
      // closed.
      if (queued_len > 0 || data.size() > 0) {
        data.release();
        ForgetQueued();
        if (state == PipeState::Closed) state = PipeState::Errored;
      }
      // An open pipe always becomes errored, even when it is empty.
      if (state == PipeState::Open) state = PipeState::Errored;
      // Taken under the lock but run after both sides are woken and the lock is released: the
      // callback may call back into the writer, which locks mu again.
      low = TakeLow(true);
    }
    FireDone();
    if (low) low();
  }
};


Options OptionsFromContext(const common::session::ConnectionContext* ctx) {
  // No context or no buffer size falls back to the policy default. A negative size means no limit;
  // size 0 gives limit 0, under which any queued buffer makes the pipe full.
  int64_t size = ctx && ctx->buffer_size ? *ctx->buffer_size : features::policy::DefaultBufferSize();
  return size < 0 ? WithoutSizeLimit() : WithSizeLimit(size);
}

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(asio::any_io_executor ex, Options opt) {
  // Both ends hold the same State, which lives until the last of them is destroyed.
  auto s = std::make_shared<State>(std::move(ex), opt);
  return {std::make_shared<Reader>(s), std::make_shared<Writer>(s)};
}

// ---- reader end ----

Reader::~Reader() { s_->Interrupt(); }

void Reader::Interrupt() { s_->Interrupt(); }

void Reader::ReturnAnError(Error err) {
  {
    std::lock_guard lk(s_->mu);
    // Keeps the first error; a later one is dropped.
    if (!s_->pending) s_->pending = std::move(err);
  }
  s_->read_signal.Signal();
}

Error Reader::Recover() {
  std::lock_guard lk(s_->mu);
  return std::exchange(s_->pending, Error());
}

asio::awaitable<ReadResult> Reader::read(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Each wake only means something may have changed, so the state is read again under the lock on
  // every pass.
  for (;;) {
    ReadResult r;
    bool have = false;
    std::function<void()> low;
    {
      std::lock_guard lk(s_->mu);
      switch (s_->state) {
        case PipeState::Open: break;
        case PipeState::Closed:
          // A closed pipe that still holds data falls through to the drain below; end of stream
          // comes only once it is empty.
          if (s_->data.size() == 0) {
            r.err = buf::eof();
            have = true;
          }
          break;
        case PipeState::Errored:
          // Errored wins over queued data and over a pending error.
          r.err = buf::ClosedPipe();
          have = true;
          break;
      }
      // The capacity leaves the tallies as soon as the reader holds the buffers, freeing the
      // writer's limit and the shared budget.
      if (!have && s_->data.size() > 0) {
        r.mb = std::move(s_->data);
        s_->ForgetQueued();
        low = s_->TakeLow(false);
        have = true;
      } else if (!have && s_->pending) {
        r.err = std::exchange(s_->pending, Error());
        co_return r;
      }
    }
    if (have) {
      s_->write_signal.Signal();
      if (low) low();
      co_return r;
    }
    if (!deadline) {
      co_await s_->read_signal.Wait();
      // A cancelled task (its connection's task group) stops waiting for good.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return ReadResult{MultiBuffer(), buf::ClosedPipe()};
      continue;
    }
    // Recomputed on every pass: with 100 ms given and a wake at 60 ms that finds nothing, the next
    // wait is about 40 ms.
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return ReadResult{MultiBuffer(), buf::IoTimeout()};
    bool woken = co_await s_->read_signal.WaitFor(left);
    if (!woken) co_return ReadResult{MultiBuffer(), buf::IoTimeout()};
  }
}

asio::awaitable<ReadResult> Reader::ReadMultiBuffer() { return read(std::nullopt); }

asio::awaitable<ReadResult> Reader::ReadMultiBufferTimeout(std::chrono::nanoseconds d) {
  return read(std::chrono::steady_clock::now() + d);
}

// ---- writer end ----

Writer::~Writer() {
  // Only an open pipe is interrupted: after Close the reader must still drain and see end of
  // stream.
  bool open;
  {
    std::lock_guard lk(s_->mu);
    open = s_->state == PipeState::Open;
  }
  if (open) s_->Interrupt();
}

Status Writer::Close() {
  bool fired = false;
  std::function<void()> low;
  {
    std::lock_guard lk(s_->mu);
    // Only the first close acts; later calls return success and wake no one.
    if (s_->state == PipeState::Open) {
      s_->state = PipeState::Closed;
      fired = true;
      // Runs any pending low-water callback so the producer finds the pipe closed.
      low = s_->TakeLow(true);
    }
  }
  if (fired) s_->FireDone();
  if (low) low();
  return {};
}

int64_t Writer::Credit() const {
  std::lock_guard lk(s_->mu);
  // No credit on a pipe that is not open, or that holds data while over the global budget, as
  // full() decides.
  if (s_->state != PipeState::Open || (s_->queued_cap > 0 && OverBudget())) return 0;
  if (s_->opt.limit < 0) return INT64_MAX;
  // With limit 65536 and 20000 queued the credit is 45536; a queue already past the limit gives 0,
  // never a negative number.
  return std::max<int64_t>(0, s_->opt.limit - s_->queued_cap);
}

Status Writer::TryWriteMultiBuffer(MultiBuffer& mb) {
  if (mb.IsEmpty()) return {};
  bool taken = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->state == PipeState::Open) {
      // Nothing is taken: `mb` stays with the caller to retry later.
      if (s_->full()) return BufferFull();
      s_->append(mb);
      taken = true;
    }
  }
  if (!taken) {
    mb.release();
    return buf::ClosedPipe();
  }
  s_->read_signal.Signal();
  return {};
}

void Writer::OnLowWater(int64_t low, std::function<void()> cb) {
  {
    std::lock_guard lk(s_->mu);
    // Stored only when it cannot run yet; otherwise it runs at once on this thread, outside the
    // lock, including on a closed pipe.
    if (s_->state == PipeState::Open && s_->queued_cap > low) {
      s_->low_mark = low;
      s_->on_low = std::move(cb);
      return;
    }
  }
  cb();
}

void Writer::Interrupt() { s_->Interrupt(); }

int64_t Writer::Len() const {
  std::lock_guard lk(s_->mu);
  return s_->queued_len;
}

asio::awaitable<Status> Writer::WriteMultiBuffer(MultiBuffer mb) { return write(std::move(mb), std::nullopt); }

asio::awaitable<Status> Writer::WriteMultiBufferTimeout(MultiBuffer mb, std::chrono::nanoseconds d) {
  return write(std::move(mb), std::chrono::steady_clock::now() + d);
}

asio::awaitable<Status> Writer::write(MultiBuffer mb, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // An empty list returns success at once, even on a closed pipe.
  if (mb.IsEmpty()) co_return Status{};
  for (;;) {
    enum { Done, Failed, Full } outcome;
    {
      std::lock_guard lk(s_->mu);
      if (s_->state != PipeState::Open) {
        outcome = Failed;
      } else if (s_->full()) {
        outcome = Full;
      } else {
        s_->append(mb);
        outcome = Done;
      }
    }
    switch (outcome) {
      case Done:
        s_->read_signal.Signal();
        co_return Status{};
      case Failed:
        mb.release();
        s_->read_signal.Signal();
        co_return buf::ClosedPipe();
      case Full:
        // With discard_overflow a full queue drops this write and reports success, so the caller
        // never waits.
        if (s_->opt.discard_overflow) {
          mb.release();
          co_return Status{};
        }
        if (!deadline) {
          co_await s_->write_signal.Wait();
          if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            mb.release();
            co_return buf::ClosedPipe();
          }
          // Leaves only the switch: the loop retries the append after the wake.
          break;
        }
        auto left = *deadline - std::chrono::steady_clock::now();
        bool woken = false;
        // A deadline already passed skips the wait and fails at once, releasing the buffers.
        if (left > std::chrono::nanoseconds::zero()) woken = co_await s_->write_signal.WaitFor(left);
        if (!woken) {
          mb.release();
          co_return buf::DeadlineExceeded();
        }
        break;
    }
  }
}

}  // namespace vexlo::transport::pipe
