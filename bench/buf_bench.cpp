// Micro-benchmarks of the data path: buffer pool, pipe, and Copy between sockets measured in
// the same run as a plain read/write loop over the same kind of socket pairs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/net/socket_conn.h"
#include "transport/pipe/pipe.h"

using namespace vexlo;
using namespace vexlo::common::buf;

// ---- allocation counting ----
// The replaced operators pair malloc with free; the compiler cannot see that pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> g_allocs{0};
// Counts every allocation made through global new on any thread, including the producer and
// consumer threads below. Relaxed ordering is enough because only totals read after the work are
// compared.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte, so new(0) still returns a non-null pointer. A
  // null from malloc is thrown as std::bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // aligned_alloc takes a size that is a multiple of the alignment, so n is rounded up to the next
  // multiple: n = 100 with alignment 64 gives (100 + 63) & ~63 = 128.
  if (void* p = std::aligned_alloc(static_cast<size_t>(a), (n + static_cast<size_t>(a) - 1) & ~(static_cast<size_t>(a) - 1)))
    return p;
  throw std::bad_alloc();
}
// Every delete form calls free, which matches memory from both malloc and aligned_alloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

static void BM_BufferGetRelease(benchmark::State& state) {
  for (auto _ : state) {
    auto b = Buffer::New();
    benchmark::DoNotOptimize(b.get());
  }
}
BENCHMARK(BM_BufferGetRelease);

static void BM_PipeWriteRead64K(benchmark::State& state) {
  asio::io_context io;
  auto [r, w] = transport::pipe::New(io.get_executor());
  uint64_t allocs = 0;
  // The whole timed loop runs inside this one coroutine. io.run() below returns only after it
  // finishes, so capturing state and allocs by reference stays valid.
  asio::co_spawn(
      io,
      [&, r = r, w = w]() -> asio::awaitable<void> {
        for (auto _ : state) {
          MultiBuffer mb;
          for (int i = 0; i < 8; ++i) {
            auto b = Buffer::New();
            b->commit(kSize);
            mb.push_back(std::move(b));
          }
          // The eight buffers are filled before a0 is read, so their allocations stay out of
          // allocs_per_op and only the pipe's write and read are counted.
          uint64_t a0 = g_allocs.load();
          co_await w->WriteMultiBuffer(std::move(mb));
          auto rr = co_await r->ReadMultiBuffer();
          allocs += g_allocs.load() - a0;
          benchmark::DoNotOptimize(rr.mb.Len());
        }
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8 * kSize);
  state.counters["allocs_per_op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PipeWriteRead64K);

// ---- socket to socket ----
namespace {

// 256 << 20 = 268435456 bytes, 256 MiB per iteration.
constexpr size_t kTransfer = 256u << 20;

// The relay under test reads src_r and writes dst_w, while Ends drives the outer ends. If either
// pair cannot be created, the run aborts.
struct Pairs {
  int src_w, src_r, dst_w, dst_r;  // producer -> src_w ~ src_r -> (relay) -> dst_w ~ dst_r -> consumer
  Pairs() {
    int a[2], b[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, a) || ::socketpair(AF_UNIX, SOCK_STREAM, 0, b)) std::abort();
    src_w = a[0];
    src_r = a[1];
    dst_w = b[0];
    dst_r = b[1];
  }
};

// Producer writes kTransfer bytes and closes; consumer reads to the end.
struct Ends {
  std::thread producer, consumer;
  Ends(int w, int r) {
    producer = std::thread([w] {
      static char chunk[65536];
      size_t left = kTransfer;
      while (left) {
        ssize_t n = ::write(w, chunk, std::min(left, sizeof chunk));
        // A short or failed write stops the producer early, and closing w then gives the relay end
        // of file before kTransfer bytes.
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
      ::close(w);
    });
    consumer = std::thread([r] {
      static char sink[65536];
      while (::read(r, sink, sizeof sink) > 0) {
      }
      ::close(r);
    });
  }
  void join() {
    producer.join();
    consumer.join();
  }
};

// Seconds per iteration of each socket benchmark, filled by RatioReporter and read by main. Zero
// means that benchmark did not run.
double g_plain = 0, g_copy = 0, g_pipe = 0;

}  // namespace

static void BM_PlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    Pairs p;
    Ends e(p.src_w, p.dst_r);
    static char buf[65536];
    for (;;) {
      ssize_t n = ::read(p.src_r, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t m = ::write(p.dst_w, buf + off, static_cast<size_t>(n - off));
        if (m <= 0) std::abort();
        off += m;
      }
    }
    ::close(p.src_r);
    ::close(p.dst_w);
    e.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

static void RunCopy(benchmark::State& state, bool through_pipe) {
  uint64_t allocs = 0, chunks_bytes = 0;
  for (auto _ : state) {
    Pairs p;
    Ends e(p.src_w, p.dst_r);
    asio::io_context io;
    auto src = std::make_shared<common::net::SocketConn>(io.get_executor(), p.src_r, false);
    auto dst = std::make_shared<common::net::SocketConn>(io.get_executor(), p.dst_w, false);
    auto reader = NewReader(src);
    auto writer = NewWriter(dst);
    uint64_t a0 = 0;
    // a0 is read inside the coroutine, so setup before io.run is not counted. Closing dst
    // afterwards gives the consumer end of file.
    if (!through_pipe) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            a0 = g_allocs.load();
            (void)co_await copy(reader, writer);
            allocs += g_allocs.load() - a0;
            dst->Close();
          },
          asio::detached);
    } else {
      // Two coroutines share one pipe limited to 512 * 1024 = 524288 bytes: the first copies the
      // socket in, the second copies the pipe out to dst.
      auto [pr, pw] = transport::pipe::New(io.get_executor(), transport::pipe::WithSizeLimit(512 * 1024));
      a0 = g_allocs.load();
      asio::co_spawn(
          io,
          [reader, pw = pw]() -> asio::awaitable<void> {
            (void)co_await copy(reader, pw);
            pw->Close();
          },
          asio::detached);
      asio::co_spawn(
          io,
          [&, pr = pr]() -> asio::awaitable<void> {
            (void)co_await copy(pr, writer);
            // This count spans both coroutines, from before either is spawned to the end of the
            // second copy.
            allocs += g_allocs.load() - a0;
            dst->Close();
          },
          asio::detached);
    }
    // io.run() returns when io has no more work, after the spawned coroutines finish. Only then
    // are the producer and consumer joined.
    io.run();
    e.join();
    chunks_bytes += kTransfer;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  // For example, four iterations move 1024 MiB, so 2048 counted allocations give 2.0.
  state.counters["allocs_per_MiB"] = static_cast<double>(allocs) / (static_cast<double>(chunks_bytes) / (1 << 20));
}

static void BM_Copy(benchmark::State& state) { RunCopy(state, false); }
static void BM_CopyThroughPipe(benchmark::State& state) { RunCopy(state, true); }

// Each iteration moves 256 MiB and rebuilds its sockets and threads, so the iteration count is
// fixed at four.
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_CopyThroughPipe)->Unit(benchmark::kMillisecond)->Iterations(4);

// Prints the throughput ratios of the copy paths against the plain loop.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Every socket benchmark moves the same bytes per iteration, so the ratio of these times is the
  // inverse ratio of throughput.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (auto& r : runs) {
      double secs = r.GetAdjustedRealTime() / 1e3;  // milliseconds per iteration
      if (r.run_name.function_name == "BM_PlainLoop") g_plain = secs;
      if (r.run_name.function_name == "BM_Copy") g_copy = secs;
      if (r.run_name.function_name == "BM_CopyThroughPipe") g_pipe = secs;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Plain 100 ms against copy 125 ms prints 0.80. A line appears only if both benchmarks ran.
  if (g_plain > 0 && g_copy > 0)
    std::printf("Copy throughput / plain loop: %.2f\n", g_plain / g_copy);
  if (g_plain > 0 && g_pipe > 0)
    std::printf("Copy through pipe throughput / plain loop: %.2f\n", g_plain / g_pipe);
  return 0;
}
