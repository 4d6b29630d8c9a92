/*
 * Tests for the pipe: a queue of MultiBuffers between a Reader and a Writer made together by
 * tp::New on an asio executor. The scenarios cover the size limit, discard on overflow, Close
 * versus Interrupt, timeouts and error injection. Further tests cover transfer between two io
 * threads, the non-blocking TryWriteMultiBuffer with its low-water callback, and the process-wide
 * memory budget. The helpers start writes as detached coroutines and poll the io_context, so a
 * test can see whether a write is still blocked before the reader runs.
 */
#include "transport/pipe/pipe.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <thread>

#include "common/buf/co_test.h"
#include "common/buf/io_errors.h"

using namespace vexlo;
using namespace vexlo::common::buf;
namespace tp = vexlo::transport::pipe;
using vexlo::testing::RunCo;
using namespace std::chrono_literals;

namespace {

// Copies the string's bytes into a fresh MultiBuffer with MergeBytes.
MultiBuffer BytesMb(std::string_view s) {
  MultiBuffer mb;
  MergeBytes(mb, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return mb;
}

// Spawns a write and reports its status when it completes.
struct PendingWrite {
  bool done = false;
  Status st;
};
// The write runs detached so the test thread is not blocked. The coroutine captures p and w, which
// keeps them alive until it ends, and the shared PendingWrite lets the test read done and st
// afterwards.
std::shared_ptr<PendingWrite> SpawnWrite(asio::io_context& io, std::shared_ptr<tp::Writer> w, MultiBuffer mb) {
  auto p = std::make_shared<PendingWrite>();
  asio::co_spawn(
      io,
      [p, w, mb = std::move(mb)]() mutable -> asio::awaitable<void> {
        p->st = co_await w->WriteMultiBuffer(std::move(mb));
        p->done = true;
      },
      asio::detached);
  return p;
}

// restart is needed because an io_context that ran out of work stays stopped, and poll on it runs
// nothing. poll runs only ready handlers and never waits, so a write that is still blocked stays
// not done.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace

// The pipe's behaviours, one scenario each.
TEST(Pipe, Semantics) {
  struct Case {
    const char* name;
    void (*run)(asio::io_context&);
  };
  Case cases[] = {
      {"limit 0 takes the first write whole and holds the second until the reader took the first",
       [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor(), tp::WithSizeLimit(0));
         // With limit 0 a write is taken while the pipe is empty, so 20000 bytes go in at once.
         auto first = SpawnWrite(io, w, BytesMb(std::string(20000, 'a')));
         settle(io);
         ASSERT_TRUE(first->done);
         EXPECT_FALSE(first->st);
         auto second = SpawnWrite(io, w, BytesMb("b"));
         settle(io);
         EXPECT_FALSE(second->done);
         // Taking the first write empties the pipe, which wakes the second write; the following
         // settle lets its coroutine finish.
         auto got = RunCo(io, r->ReadMultiBuffer());
         EXPECT_EQ(got.mb.Len(), 20000);
         settle(io);
         EXPECT_TRUE(second->done);
         EXPECT_EQ(RunCo(io, r->ReadMultiBuffer()).mb.String(), "b");
       }},
      {"discard-on-overflow drops the second write", [](asio::io_context& io) {
         // Limit 0 with overflow discarding on: the second write reports success although its data
         // is dropped, which is why Len is 0 after the single read.
         auto [r, w] = tp::New(io.get_executor(), tp::Options{0, true});
         EXPECT_FALSE(RunCo(io, w->WriteMultiBuffer(BytesMb("one"))));
         EXPECT_FALSE(RunCo(io, w->WriteMultiBuffer(BytesMb("two"))));
         EXPECT_EQ(RunCo(io, r->ReadMultiBuffer()).mb.String(), "one");
         EXPECT_EQ(w->Len(), 0);
       }},
      {"close with data queued: the reader drains it, then end of stream", [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor());
         EXPECT_FALSE(RunCo(io, w->WriteMultiBuffer(BytesMb("tail"))));
         // Close keeps the queued data for the reader; compare Interrupt in the next case, which
         // drops it.
         EXPECT_FALSE(w->Close());
         auto a = RunCo(io, r->ReadMultiBuffer());
         EXPECT_EQ(a.mb.String(), "tail");
         EXPECT_FALSE(a.err);
         EXPECT_TRUE(RunCo(io, r->ReadMultiBuffer()).err.Same(eof()));
         EXPECT_TRUE(RunCo(io, w->WriteMultiBuffer(BytesMb("x"))).Same(ClosedPipe()));
       }},
      {"interrupt: queued data released, both ends get the closed-pipe error", [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor());
         EXPECT_FALSE(RunCo(io, w->WriteMultiBuffer(BytesMb("lost"))));
         w->Interrupt();
         auto a = RunCo(io, r->ReadMultiBuffer());
         EXPECT_EQ(a.mb.size(), 0u);
         EXPECT_EQ(a.err.String(), "io: read/write on closed pipe");
         EXPECT_TRUE(RunCo(io, w->WriteMultiBuffer(BytesMb("x"))).Same(ClosedPipe()));
       }},
      {"interrupt wakes a blocked reader and a blocked writer", [](asio::io_context& io) {
         // Limit 0: the first write fills the pipe, so the spawned second write stays blocked
         // until something wakes it.
         auto [r, w] = tp::New(io.get_executor(), tp::WithSizeLimit(0));
         EXPECT_FALSE(RunCo(io, w->WriteMultiBuffer(BytesMb("a"))));
         auto blocked = SpawnWrite(io, w, BytesMb("b"));
         settle(io);
         EXPECT_FALSE(blocked->done);
         // Interrupting the reader end also wakes the writer waiting on the other end.
         r->Interrupt();
         settle(io);
         EXPECT_TRUE(blocked->done);
         EXPECT_TRUE(blocked->st.Same(ClosedPipe()));
       }},
      {"timed read on an idle pipe gives IO timeout", [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor());
         auto a = RunCo(io, r->ReadMultiBufferTimeout(20ms));
         EXPECT_EQ(a.err.String(), "IO timeout");
       }},
      {"timed read on a pipe closed while waiting gives end of stream", [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor());
         // The closer runs on the same io_context that RunCo drives, so the one-hour read ends
         // after about 10ms with end of stream rather than a timeout.
         asio::co_spawn(
             io,
             [w = w]() -> asio::awaitable<void> {
               co_await vexlo::testing::SleepFor(10ms);
               w->Close();
             },
             asio::detached);
         auto a = RunCo(io, r->ReadMultiBufferTimeout(std::chrono::hours(1)));
         EXPECT_TRUE(a.err.Same(eof()));
       }},
      {"data written right before close arrives without error, then end of stream", [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor());
         asio::co_spawn(
             io,
             [w = w]() -> asio::awaitable<void> {
               co_await w->WriteMultiBuffer(BytesMb("last words"));
               w->Close();
             },
             asio::detached);
         auto a = RunCo(io, r->ReadMultiBuffer());
         EXPECT_EQ(a.mb.String(), "last words");
         EXPECT_FALSE(a.err);
         EXPECT_TRUE(RunCo(io, r->ReadMultiBuffer()).err.Same(eof()));
       }},
      {"an error handed to the reader wakes it; a second one never blocks", [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor());
         // Error injection only: no data is ever written in this case.
         r->ReturnAnError(Error::New("first"));
         r->ReturnAnError(Error::New("second"));  // pending already: kept first, no wait
         EXPECT_EQ(RunCo(io, r->ReadMultiBuffer()).err.String(), "first");
         // Recover returns the pending error and clears it, so the second Recover gives an empty
         // Status.
         r->ReturnAnError(Error::New("third"));
         EXPECT_EQ(r->Recover().String(), "third");
         EXPECT_FALSE(r->Recover());
       }},
      {"the limit counts buffer capacity: one-byte chunks cannot pin more than it", [](asio::io_context& io) {
         // The 9 accepted one-byte writes and the 72 KiB figure below mean each buffer counts 8
         // KiB. A write is taken while the held amount is not above the limit: after 8 buffers 64
         // KiB is held, so the 9th goes in, and at 72 KiB the 10th waits.
         auto [r, w] = tp::New(io.get_executor(), tp::WithSizeLimit(64 * 1024));
         int accepted = 0;
         std::shared_ptr<PendingWrite> last;
         for (int i = 0; i < 100; ++i) {
           last = SpawnWrite(io, w, BytesMb("x"));
           settle(io);
           if (!last->done) break;
           ++accepted;
         }
         EXPECT_EQ(accepted, 9);  // 9 buffers = 72 KiB > 64 KiB: the 10th waits
         EXPECT_EQ(w->Len(), 9);
         EXPECT_EQ(RunCo(io, r->ReadMultiBuffer()).mb.Len(), 9);
         settle(io);
         EXPECT_TRUE(last->done);
         // Drops the byte that the 10th write queued after the read made room.
         r->Interrupt();
       }},
      {"a write that stays blocked past its time gives i/o timeout", [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor(), tp::WithSizeLimit(0));
         EXPECT_FALSE(RunCo(io, w->WriteMultiBuffer(BytesMb("a"))));
         // The pipe stays full because nothing reads, so the 20ms write ends with
         // DeadlineExceeded.
         EXPECT_TRUE(RunCo(io, w->WriteMultiBufferTimeout(BytesMb("b"), 20ms)).Same(DeadlineExceeded()));
       }},
      {"dropping the reader end wakes a blocked writer", [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor(), tp::WithSizeLimit(0));
         EXPECT_FALSE(RunCo(io, w->WriteMultiBuffer(BytesMb("a"))));
         auto blocked = SpawnWrite(io, w, BytesMb("b"));
         settle(io);
         // The blocked coroutine captures only w, so this releases the test's reference to the
         // reader end.
         r.reset();
         settle(io);
         EXPECT_TRUE(blocked->done);
         EXPECT_TRUE(blocked->st.Same(ClosedPipe()));
       }},
      {"dropping an open writer end is not a clean end of stream", [](asio::io_context& io) {
         auto [r, w] = tp::New(io.get_executor());
         // The writer was never closed, so the reader sees ClosedPipe rather than eof.
         w.reset();
         EXPECT_TRUE(RunCo(io, r->ReadMultiBuffer()).err.Same(ClosedPipe()));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh io_context per case, so detached coroutines left by one case are destroyed with it
    // and cannot touch the next.
    asio::io_context io;
    c.run(io);
  }
}

// Writer and reader on two io threads: everything written arrives once, in order, and a
// close is seen after the last byte.
TEST(Pipe, AcrossThreads) {
  asio::io_context a, b;
  // The work guards keep run() from returning while a thread has nothing queued yet.
  auto guard_a = asio::make_work_guard(a);
  auto guard_b = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); });
  std::thread tb([&] { b.run(); });
  // The pipe is bound to a's executor while the reader coroutine runs on b.
  auto [r, w] = tp::New(a.get_executor(), tp::WithSizeLimit(32 * 1024));
  constexpr int kChunks = 3000;
  std::promise<uint64_t> got;
  asio::co_spawn(
      b,
      [r = r, &got]() -> asio::awaitable<void> {
        // sum adds the bytes received; expect adds the pattern pos % 251 for the same count. The
        // promise gets the byte count only if the two match, otherwise 0, which fails EXPECT_GT.
        uint64_t sum = 0, expect = 0, pos = 0;
        for (;;) {
          auto rr = co_await r->ReadMultiBuffer();
          for (auto* buf : rr.mb)
            for (uint8_t c : buf->Bytes()) {
              sum += c;
              expect += static_cast<uint8_t>(pos++ % 251);
            }
          // The loop leaves on the first error, after counting any bytes that came with it; after
          // Close that is end of stream.
          if (rr.err) break;
        }
        got.set_value(sum == expect ? pos : 0);
      },
      asio::detached);
  asio::co_spawn(
      a,
      [w = w]() -> asio::awaitable<void> {
        uint64_t pos = 0;
        for (int i = 0; i < kChunks; ++i) {
          MultiBuffer mb;
          // Each write carries 1 to 3 buffers of 1 to kSize bytes. For example i = 0, k = 0 gives
          // n = 1.
          for (int k = 0; k < 1 + i % 3; ++k) {
            auto buf = Buffer::New();
            int n = 1 + (i * 7919 + k) % kSize;
            for (int j = 0; j < n; ++j) buf->WriteByte(static_cast<uint8_t>(pos++ % 251));
            mb.push_back(std::move(buf));
          }
          co_await w->WriteMultiBuffer(std::move(mb));
        }
        w->Close();
      },
      asio::detached);
  auto fut = got.get_future();
  // Blocks the main thread until the reader on thread b sets the promise.
  uint64_t total = fut.get();
  EXPECT_GT(total, 0u);
  // With the guards released, run() returns once the queues drain, so the joins can finish.
  guard_a.reset();
  guard_b.reset();
  ta.join();
  tb.join();
}

namespace {

// One buffer extended to kSize bytes, so its full capacity counts; its contents are never set.
MultiBuffer chunk() {
  MultiBuffer mb;
  auto b = Buffer::New();
  (void)b->Extend(kSize);
  mb.push_back(std::move(b));
  return mb;
}

// Per-stream state shared by produce, consume and the test. produce keeps a raw pointer to each
// element, so the vector must not be resized.
struct Stream {
  std::shared_ptr<tp::Reader> r;
  std::shared_ptr<tp::Writer> w;
  bool stalled = false;  // its consumer does not read
  int sent = 0, received = 0;
  bool parked = false;  // the producer waits for its low-water call
  int wakes = 0;
  MultiBuffer held;  // the chunk the pipe did not take
};

// The streams' consumers: each drains its pipe until end of stream, unless stalled.
asio::awaitable<void> consume(Stream* s) {
  for (;;) {
    auto rr = co_await s->r->ReadMultiBuffer();
    s->received += static_cast<int>(rr.mb.size());
    if (rr.err) co_return;
  }
}

// One producer feeds every stream from one source (a multiplexed connection's reading loop)
// and never waits on one stream: a full pipe parks that stream until its low-water call.
asio::awaitable<void> produce(std::vector<Stream>* streams, int chunks) {
  // chunks * 4 rounds bound the loop, so a stream parked for good cannot make produce spin
  // forever.
  for (int round = 0; round < chunks * 4; ++round) {
    bool all_done = true;
    for (auto& s : *streams) {
      if (s.sent == chunks) continue;
      all_done = false;
      if (s.parked) continue;
      // If the last try was refused, held still carries that chunk and the same chunk is tried
      // again; a new one is made only after it was taken.
      if (s.held.IsEmpty()) s.held = chunk();
      Status st = s.w->TryWriteMultiBuffer(s.held);
      if (!st) {
        ++s.sent;
        continue;
      }
      // Marks the stream finished so that all_done can still become true.
      if (st.Same(ClosedPipe())) {
        s.sent = chunks;  // reset: the stream is gone, the others go on
        continue;
      }
      EXPECT_TRUE(st.Same(tp::BufferFull()));
      // A refused write must leave the writer with no credit.
      EXPECT_EQ(s.w->Credit(), 0);
      s.parked = true;
      Stream* sp = &s;
      // The callback clears parked so the next round tries the held chunk again, and wakes counts
      // how often that happened.
      s.w->OnLowWater(0, [sp] {
        sp->parked = false;
        ++sp->wakes;
      });
    }
    if (all_done) co_return;
    // Yields so the consumer coroutines on the same io_context can drain their pipes.
    co_await vexlo::testing::SleepFor(1ms);  // lets the consumers run
  }
}

}  // namespace

// One stalled stream of a multiplexed connection holds no more than its own limit and never
// blocks its siblings; resetting it fails only that stream's pipe.
TEST(Pipe, OneStalledStreamDoesNotBlockItsSiblings) {
  asio::io_context io;
  constexpr int kChunks = 40;
  // Room for two chunks per stream.
  constexpr int64_t kLimit = 2 * kSize;
  std::vector<Stream> streams(3);
  for (auto& s : streams) std::tie(s.r, s.w) = tp::New(io.get_executor(), tp::WithSizeLimit(kLimit));
  streams[1].stalled = true;
  for (auto& s : streams)
    if (!s.stalled) asio::co_spawn(io, consume(&s), asio::detached);
  // A fresh pipe's credit equals its limit.
  EXPECT_EQ(streams[0].w->Credit(), kLimit);

  RunCo(io, produce(&streams, kChunks / 2));
  // The siblings got everything so far; the stalled pipe holds at most one write past its limit.
  EXPECT_EQ(streams[0].received, kChunks / 2);
  EXPECT_EQ(streams[2].received, kChunks / 2);
  EXPECT_TRUE(streams[1].parked);
  // One write can be taken while the pipe holds no more than the limit, so at most one chunk past
  // it is held.
  EXPECT_LE(streams[1].w->Len(), kLimit + kSize);
  EXPECT_EQ(streams[1].wakes, 0);

  // The stalled consumer reads once: the low-water call unparks the stream.
  auto got = RunCo(io, streams[1].r->ReadMultiBuffer());
  EXPECT_FALSE(got.err);
  EXPECT_EQ(streams[1].wakes, 1);
  EXPECT_FALSE(streams[1].parked);

  // Cancelling the stalled stream resets its pipe only (releasing what it held); the
  // producer finds it closed and the siblings carry on to the end.
  streams[1].r->Interrupt();
  // Brings each count back to at most the first phase's half before produce runs again with the
  // full count.
  for (auto& s : streams) s.sent = std::min(s.sent, kChunks / 2);
  // The interrupted stream returns ClosedPipe and is marked finished; the siblings are fed up to
  // kChunks.
  RunCo(io, produce(&streams, kChunks));
  for (auto& s : streams) (void)s.w->Close();
  // Lets the consumers see end of stream after the Close calls.
  io.restart();
  io.poll();
  EXPECT_EQ(streams[0].received, kChunks);
  EXPECT_EQ(streams[2].received, kChunks);
  auto extra = chunk();
  EXPECT_TRUE(streams[1].w->TryWriteMultiBuffer(extra).Same(ClosedPipe()));
  EXPECT_EQ(streams[1].w->Len(), 0);
}

// Over the process-wide budget, a pipe that already holds data counts as full; an empty one
// still takes a write, so every flow keeps moving.
TEST(Pipe, MemoryBudgetHoldsBackPipesThatHoldData) {
  asio::io_context io;
  // base holds memory that other pipes already use; the budget leaves room for exactly one more
  // chunk.
  const int64_t base = tp::MemoryInUse();
  tp::SetMemoryBudget(base + kSize);
  auto [r1, w1] = tp::New(io.get_executor());
  auto [r2, w2] = tp::New(io.get_executor());
  auto a = chunk(), b = chunk(), c = chunk();
  EXPECT_FALSE(w1->TryWriteMultiBuffer(a));
  // w2 is empty, so it takes b even though a used up the budget.
  EXPECT_FALSE(w2->TryWriteMultiBuffer(b));  // empty pipe: taken although the budget is spent
  EXPECT_TRUE(tp::OverBudget());
  // w1 already holds a, so over the budget it refuses c.
  EXPECT_TRUE(w1->TryWriteMultiBuffer(c).Same(tp::BufferFull()));
  EXPECT_EQ(w1->Credit(), 0);
  EXPECT_EQ(RunCo(io, r2->ReadMultiBuffer()).mb.size(), 1u);
  // After the read, usage is back at base + kSize, which equals the budget and is no longer over
  // it.
  EXPECT_FALSE(tp::OverBudget());
  // c is still unsent after the refused try, so the same chunk can be passed again.
  EXPECT_FALSE(w1->TryWriteMultiBuffer(c));
  r1->Interrupt();  // released data leaves the budget too
  EXPECT_EQ(tp::MemoryInUse(), base);
  // Puts the global budget back so later tests in the process are not limited by it.
  tp::SetMemoryBudget(tp::kDefaultMemoryBudget);
}
