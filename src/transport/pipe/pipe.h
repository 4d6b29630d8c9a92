#pragma once
// In-memory pipe between an inbound and an outbound handler. Writing appends buffer handles,
// reading takes the whole queue in one step; payload bytes are never copied. The two ends may
// live on different io threads: all state is under one mutex, and waiting happens outside it
// on thread-safe notifiers, so a waiter always resumes on its own io thread.
//
// States: open -> closed (writer's close: the reader drains, then gets end of stream) ->
// errored (an interrupt that found queued data); open -> errored (interrupt). After an
// interrupt both ends get "io: read/write on closed pipe" and queued data is released.
//
// Dropping an end without closing it is an interrupt: a reader that goes away wakes every
// writer, and a writer that goes away while the pipe is still open never passes for a clean
// end of stream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "common/buf/io.h"

namespace vexlo::common::session {
class ConnectionContext;
}

namespace vexlo::transport::pipe {

struct Options {
  // Bytes of buffer capacity the queue may hold before writers wait; negative: no limit.
  // Capacity, not content, is counted: every queued chunk pins a whole buffer however few
  // bytes it carries. The limit is tested before appending, so one write may pass it.
  int64_t limit = -1;
  // Drop a write instead of waiting when the queue is full.
  bool discard_overflow = false;
};

// Every pipe of the process shares one memory budget: the buffer capacity queued in all pipes
// together. Over it, a writer whose pipe already holds data waits until its reader drains it
// (a pipe with an empty queue still takes one write, so every flow keeps moving), and the
// dispatcher refuses new flows. Negative: no budget.
constexpr int64_t kDefaultMemoryBudget = int64_t{256} << 20;
void SetMemoryBudget(int64_t bytes);
int64_t MemoryBudget();
// Buffer capacity queued in all pipes now.
int64_t MemoryInUse();
bool OverBudget();

inline Options WithSizeLimit(int64_t n) { return Options{n, false}; }
inline Options WithoutSizeLimit() { return Options{}; }
// The per-connection buffer size of the context's buffer policy (the default policy when the
// context carries none); a negative size means no limit.
Options OptionsFromContext(const common::session::ConnectionContext* ctx);

struct State;

// (The capability bases come first: the other order crashes g++ 12 under -g -Wall with both
// sanitizers.)
class Reader final : public common::Interruptible, public common::buf::TimeoutReader {
 public:
  explicit Reader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Reader() override;
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;
  // Gives up with the error "IO timeout" after d.
  asio::awaitable<common::buf::ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds d) override;
  void Interrupt() override;
  // Hands an error to the reader: a read that finds no data returns it. Never waits: when an
  // error is already pending the first one is kept.
  void ReturnAnError(Error err);
  // Takes a pending error without waiting (empty when none).
  Error Recover();

 private:
  asio::awaitable<common::buf::ReadResult> read(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::shared_ptr<State> s_;
};

class Writer final : public common::Closable, public common::Interruptible, public common::buf::TimeoutWriter {
 public:
  explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Writer() override;
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  // Gives up with the error "i/o timeout" when the queue stays full for d.
  asio::awaitable<Status> WriteMultiBufferTimeout(common::buf::MultiBuffer mb, std::chrono::nanoseconds d) override;
  // Ends the stream: the reader drains what is queued, then gets end of stream.
  Status Close() override;
  void Interrupt() override;
  // Content bytes queued.
  int64_t Len() const;

  // Flow control for a producer that feeds several pipes from one source (the streams of a
  // multiplexed connection): it must never wait on one stream's pipe, or one slow consumer
  // would stall every sibling.
  //
  // Bytes of buffer capacity the queue takes before it counts as full (the pipe's limit less
  // what is queued; 0 when full or over the memory budget; INT64_MAX without a limit).
  int64_t Credit() const;
  // Appends `mb` when the pipe has room and returns success (the list is taken). When full,
  // returns the "buffer full" error and leaves `mb` with the caller; on a closed pipe releases
  // it and returns the closed-pipe error. Never waits.
  Status TryWriteMultiBuffer(common::buf::MultiBuffer& mb);
  // Runs `cb` once when the queue holds at most `low` bytes of capacity: at once (on this
  // thread) when it already does, else on the reader's thread right after a read drains it, or
  // when the pipe is closed or interrupted (the producer then finds the pipe closed). A newer
  // call replaces an earlier callback that has not run. The callback must not block.
  void OnLowWater(int64_t low, std::function<void()> cb);

 private:
  asio::awaitable<Status> write(common::buf::MultiBuffer mb,
                                std::optional<std::chrono::steady_clock::time_point> deadline);
  std::shared_ptr<State> s_;
};

// The error of a write that found the pipe full: "buffer full".
const Error& BufferFull();

// A new pipe. `ex` is only the nominal executor of its notifiers; each end may be used from
// any io thread.
std::pair<std::shared_ptr<Reader>, std::shared_ptr<Writer>> New(asio::any_io_executor ex, Options opt = {});

}  // namespace vexlo::transport::pipe
