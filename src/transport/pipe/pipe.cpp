#include "transport/pipe/pipe.h"

#include <mutex>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/io_errors.h"
#include "common/session/context.h"
#include "common/signal/notifier.h"
#include "features/policy/policy.h"

namespace vexlo::transport::pipe {

using common::buf::MultiBuffer;
using common::buf::ReadResult;
namespace buf = common::buf;

enum class PipeState { Open, Closed, Errored };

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

  State(asio::any_io_executor ex, Options o) : opt(o), read_signal(ex), write_signal(std::move(ex)) {}

  // Wakes both sides for good (the pipe is no longer open).
  void fire_done() {
    read_signal.shutdown();
    write_signal.shutdown();
  }

  void Interrupt() {
    {
      std::lock_guard lk(mu);
      if (queued_len > 0 || data.size() > 0) {
        data.release();
        queued_cap = queued_len = 0;
        if (state == PipeState::Closed) state = PipeState::Errored;
      }
      if (state == PipeState::Open) state = PipeState::Errored;
    }
    fire_done();
  }
};


Options OptionsFromContext(const common::session::Context* ctx) {
  int64_t size = ctx && ctx->buffer_size ? *ctx->buffer_size : features::policy::DefaultBufferSize();
  return size < 0 ? WithoutSizeLimit() : WithSizeLimit(size);
}

std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(asio::any_io_executor ex, Options opt) {
  auto s = std::make_shared<State>(std::move(ex), opt);
  return {std::make_shared<Reader>(s), std::make_shared<Writer>(s)};
}

// ---- reader end ----

Reader::~Reader() { s_->Interrupt(); }

void Reader::Interrupt() { s_->Interrupt(); }

void Reader::ReturnAnError(Error err) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->pending) s_->pending = std::move(err);
  }
  s_->read_signal.Signal();
}

Error Reader::Recover() {
  std::lock_guard lk(s_->mu);
  return std::exchange(s_->pending, Error());
}

asio::awaitable<ReadResult> Reader::read(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    ReadResult r;
    bool have = false;
    {
      std::lock_guard lk(s_->mu);
      switch (s_->state) {
        case PipeState::Open: break;
        case PipeState::Closed:
          if (s_->data.size() == 0) {
            r.err = buf::eof();
            have = true;
          }
          break;
        case PipeState::Errored:
          r.err = buf::closed_pipe();
          have = true;
          break;
      }
      if (!have && s_->data.size() > 0) {
        r.mb = std::move(s_->data);
        s_->queued_cap = s_->queued_len = 0;
        have = true;
      } else if (!have && s_->pending) {
        r.err = std::exchange(s_->pending, Error());
        co_return r;
      }
    }
    if (have) {
      s_->write_signal.Signal();
      co_return r;
    }
    if (!deadline) {
      co_await s_->read_signal.Wait();
      continue;
    }
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return ReadResult{MultiBuffer(), buf::io_timeout()};
    bool woken = co_await s_->read_signal.wait_for(left);
    if (!woken) co_return ReadResult{MultiBuffer(), buf::io_timeout()};
  }
}

asio::awaitable<ReadResult> Reader::ReadMultiBuffer() { return read(std::nullopt); }

asio::awaitable<ReadResult> Reader::ReadMultiBufferTimeout(std::chrono::nanoseconds d) {
  return read(std::chrono::steady_clock::now() + d);
}

// ---- writer end ----

Writer::~Writer() {
  bool open;
  {
    std::lock_guard lk(s_->mu);
    open = s_->state == PipeState::Open;
  }
  if (open) s_->Interrupt();
}

Status Writer::Close() {
  bool fired = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->state == PipeState::Open) {
      s_->state = PipeState::Closed;
      fired = true;
    }
  }
  if (fired) s_->fire_done();
  return {};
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
  if (mb.IsEmpty()) co_return Status{};
  for (;;) {
    enum { Done, Failed, Full } outcome;
    {
      std::lock_guard lk(s_->mu);
      if (s_->state != PipeState::Open) {
        outcome = Failed;
      } else if (s_->opt.limit >= 0 && s_->queued_cap > s_->opt.limit) {
        outcome = Full;
      } else {
        for (auto* b : mb) {
          s_->queued_cap += b->Cap();
          s_->queued_len += b->Len();
        }
        common::buf::MergeMulti(s_->data, std::move(mb));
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
        co_return buf::closed_pipe();
      case Full:
        if (s_->opt.discard_overflow) {
          mb.release();
          co_return Status{};
        }
        if (!deadline) {
          co_await s_->write_signal.Wait();
          break;
        }
        auto left = *deadline - std::chrono::steady_clock::now();
        bool woken = false;
        if (left > std::chrono::nanoseconds::zero()) woken = co_await s_->write_signal.wait_for(left);
        if (!woken) {
          mb.release();
          co_return buf::deadline_exceeded();
        }
        break;
    }
  }
}

}  // namespace vexlo::transport::pipe
