/*
 * Exercises the buffer readers, writers, copy loops and the pipe-backed connection over Unix
 * socket pairs, in-process pipes and scripted fakes. Each step runs one coroutine to completion on
 * a local io_context through RunCo, so reads and writes happen one at a time on the test thread.
 * StreamReader and SocketPair build the socket fixtures, ScriptReader replays fixed (data, error)
 * results, and EmptyDatagrams is a datagram connection whose reads are always empty. Checks on
 * PooledBuffersOnThisThread depend on this single-thread order, because the pool is counted per
 * thread.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/buf/buffered_reader.h"
#include "common/buf/buffered_writer.h"
#include "common/buf/co_test.h"
#include "common/buf/copy.h"
#include "common/buf/io_errors.h"
#include "common/buf/multi_buffer_container.h"
#include "common/buf/reader.h"
#include "common/buf/timeout_reader.h"
#include "common/buf/writer.h"
#include "common/net/cnc/connection.h"
#include "common/net/socket_conn.h"
#include "transport/pipe/pipe.h"

using namespace vexlo;
using namespace vexlo::common::buf;
using vexlo::testing::RunCo;
using namespace std::chrono_literals;

namespace {

// Both descriptors go to the caller, who owns them and must close them; EXPECT_EQ records a failed
// socketpair but lets the test go on.
std::pair<int, int> SocketPair(int type) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
  return {fds[0], fds[1]};
}

// The reader NewReader picks for one end of a stream socket pair, and the other end.
std::pair<std::shared_ptr<ReadVReader>, int> StreamReader(asio::io_context& io) {
  // The false flag makes a stream connection, so NewReader returns the scatter reader; for any
  // other reader the cast gives null, which callers stop on with ASSERT_TRUE.
  auto [a, b] = SocketPair(SOCK_STREAM);
  auto conn = std::make_shared<common::net::SocketConn>(io.get_executor(), a, false);
  return {std::dynamic_pointer_cast<ReadVReader>(NewReader(conn)), b};
}

// A stream send may accept only part of the data, so this loops until every byte is queued.
// MSG_NOSIGNAL makes a closed peer return an error rather than raise SIGPIPE. ASSERT_GT leaves
// only this helper on failure.
void WriteFd(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// A reader that plays back a script of results.
class ScriptReader : public Reader {
 public:
  // Entry i is the result of read i; once the script runs out, every read returns eof.
  std::vector<std::pair<std::string, Error>> script;
  size_t calls = 0;
  asio::awaitable<ReadResult> ReadMultiBuffer() override {
    ReadResult r;
    if (calls < script.size()) {
      auto& [data, err] = script[calls];
      // An empty string leaves the MultiBuffer empty, which gives an empty read that carries only
      // the scripted error.
      if (!data.empty()) MergeBytes(r.mb, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      r.err = err;
    } else {
      r.err = eof();
    }
    // Calls past the end of the script are counted too.
    ++calls;
    co_return r;
  }
};

// A datagram connection that only ever returns empty reads.
class EmptyDatagrams : public common::net::Conn {
 public:
  // Counts the reads, so the caller can see how many empty payloads PacketReader accepts before it
  // gives up.
  int reads = 0;
  asio::awaitable<IoResult> Read(std::span<uint8_t>) override {
    ++reads;
    // Zero bytes and no error: an empty datagram.
    co_return IoResult{};
  }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> p) override { co_return IoResult{p.size(), {}}; }
  Status Close() override { return {}; }
  common::net::Destination LocalAddr() const override { return {}; }
  common::net::Destination RemoteAddr() const override { return {}; }
  void SetReadDeadline(common::net::Deadline) override {}
  void SetWriteDeadline(common::net::Deadline) override {}
  bool IsDatagram() const override { return true; }
};

}  // namespace

TEST(Readers, ScatterReadAdaptsItsBufferCount) {
  asio::io_context io;
  auto [reader, b] = StreamReader(io);
  ASSERT_TRUE(reader);
  WriteFd(b, std::string(20000, 'q'));
  // The socket holds 20000 bytes, but a fresh reader reads into one 8192-byte buffer, so it
  // returns exactly 8192.
  auto r1 = RunCo(io, reader->ReadMultiBuffer());
  EXPECT_EQ(r1.mb.Len(), 8192);
  EXPECT_EQ(reader->AllocationCount(), 2);  // a full single read doubles
  auto r2 = RunCo(io, reader->ReadMultiBuffer());
  // The remaining 11808 bytes arrive in the two buffers of the grown reader.
  EXPECT_EQ(r2.mb.Len(), 20000 - 8192);
  EXPECT_EQ(r2.mb.size(), 2u);
  EXPECT_EQ(reader->AllocationCount(), 4);  // both filled: doubles again
  WriteFd(b, "tiny");
  auto r3 = RunCo(io, reader->ReadMultiBuffer());
  EXPECT_EQ(r3.mb.String(), "tiny");
  EXPECT_EQ(reader->AllocationCount(), 1);  // filled 1 of 4
  ::close(b);
  // Once the peer is closed, the next read reports eof with no data.
  auto r4 = RunCo(io, reader->ReadMultiBuffer());
  EXPECT_TRUE(r4.err.Same(eof()));
}

// A busy stream is read up to 256 KiB per call: the count keeps doubling up to 32 buffers.
TEST(Readers, ScatterReadGrowsTo256KiB) {
  asio::io_context io;
  auto [reader, b] = StreamReader(io);
  ASSERT_TRUE(reader);
  const int big = 4 << 20;
  // Enlarges the peer's send buffer so that all 640 KiB can be queued while nothing is reading;
  // otherwise WriteFd would block before the first read.
  ASSERT_EQ(::setsockopt(b, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big), 0);
  const std::string data(640 << 10, 'z');
  WriteFd(b, data);  // all queued before the first read
  std::vector<int64_t> reads;
  for (int64_t got = 0; got < static_cast<int64_t>(data.size());) {
    auto r = RunCo(io, reader->ReadMultiBuffer());
    ASSERT_FALSE(r.err);
    reads.push_back(r.mb.Len());
    got += r.mb.Len();
  }
  const int64_t k = 1024;
  // Each read doubles the count of 8 KiB buffers: 8+16+32+64+128+256 = 504 KiB. The cap is 32
  // buffers (256 KiB), and the last read gets the remaining 640-504 = 136 KiB.
  EXPECT_EQ(reads, (std::vector<int64_t>{8 * k, 16 * k, 32 * k, 64 * k, 128 * k, 256 * k, 136 * k}));
  ::close(b);
}

// A read waiting on an idle socket holds no buffer: before the read there is data, the buffer
// is taken; while it waits, every buffer is back in the pool (also after the reader has grown
// to scatter reads of several buffers).
TEST(Readers, IdleReadHoldsNoBuffer) {
  asio::io_context io;
  auto [reader, b] = StreamReader(io);
  ASSERT_TRUE(reader);
  { auto warm = Buffer::New(); }  // the pool holds at least one
  // The first pass uses the fresh one-buffer reader. The second pass first grows it to two buffers
  // with a full read, then releases eight buffers so the pool is well stocked.
  for (std::string grow : {std::string(), std::string(8192, 'g')}) {
    if (!grow.empty()) {
      WriteFd(b, grow);
      EXPECT_EQ(RunCo(io, reader->ReadMultiBuffer()).mb.Len(), 8192);
      EXPECT_EQ(reader->AllocationCount(), 2);
      { std::vector<BufferPtr> warm; for (int i = 0; i < 8; ++i) warm.push_back(Buffer::New()); }
    }
    // Snapshot of the pool before the read starts; a waiting read that held a buffer would lower
    // this count.
    const size_t pooled = PooledBuffersOnThisThread();
    ReadResult got;
    bool done = false;
    // Spawned detached so the read can stay pending while the test inspects the pool.
    asio::co_spawn(
        io,
        [](std::shared_ptr<ReadVReader> r, ReadResult* out, bool* fin) -> asio::awaitable<void> {
          *out = co_await r->ReadMultiBuffer();
          *fin = true;
        }(reader, &got, &done),
        asio::detached);
    io.restart();
    // poll runs only handlers that are ready and does not block, so the read reaches its wait on
    // the empty socket.
    io.poll();
    ASSERT_FALSE(done);
    EXPECT_EQ(PooledBuffersOnThisThread(), pooled);  // waiting, holding none
    WriteFd(b, "wake");
    io.restart();
    while (!done) io.run_one();
    EXPECT_EQ(got.mb.String(), "wake");
  }
  ::close(b);
}

TEST(Readers, DatagramsStayWhole) {
  asio::io_context io;
  auto [a, b] = SocketPair(SOCK_DGRAM);
  auto conn = std::make_shared<common::net::SocketConn>(io.get_executor(), a, true);
  auto reader = NewReader(conn);
  ASSERT_TRUE(std::dynamic_pointer_cast<PacketReader>(reader));
  std::string big(20000, 'd'), small(100, 's');
  // One 20000-byte datagram, more than the 8192-byte standard buffer.
  WriteFd(b, big);
  WriteFd(b, small);
  auto r1 = RunCo(io, reader->ReadMultiBuffer());
  ASSERT_EQ(r1.mb.size(), 1u);
  EXPECT_EQ(r1.mb.String(), big);  // not cut at 8192
  auto r2 = RunCo(io, reader->ReadMultiBuffer());
  EXPECT_EQ(r2.mb.String(), small);
  // A datagram that fits gets a standard-size buffer.
  EXPECT_EQ(r2.mb.front()->Cap(), kSize);

  // Each buffer leaves as one datagram.
  auto w = NewWriter(std::make_shared<common::net::SocketConn>(io.get_executor(), b, true));
  // A datagram connection gets a SequentialWriter, which sends each buffer as its own datagram.
  ASSERT_TRUE(std::dynamic_pointer_cast<SequentialWriter>(w));
  MultiBuffer out;
  out.push_back(Buffer::New());
  out.back()->Write(std::string_view("one"));
  out.push_back(Buffer::New());
  out.back()->Write(std::string_view("two"));
  // A falsy result means no error.
  EXPECT_FALSE(RunCo(io, w->WriteMultiBuffer(std::move(out))));
  EXPECT_EQ(RunCo(io, reader->ReadMultiBuffer()).mb.String(), "one");
  EXPECT_EQ(RunCo(io, reader->ReadMultiBuffer()).mb.String(), "two");

  auto empty = std::make_shared<EmptyDatagrams>();
  // Every read returns an empty payload, so PacketReader stops with this error after 64 reads.
  auto er = RunCo(io, PacketReader(empty).ReadMultiBuffer());
  EXPECT_EQ(er.err.Message(), "Reader returns too many empty payloads.");
  EXPECT_EQ(empty->reads, 64);
}

TEST(Copy, EndsAndErrors) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Error>> script;
    std::string written;
    std::string err;
  } cases[] = {
      {"data together with end of stream is written, no error", {{"hello", eof()}}, "hello", ""},
      {"empty reads loop", {{"", {}}, {"a", {}}, {"", {}}, {"b", {}}}, "ab", ""},
      {"a read error after data", {{"x", Error::New("boom")}}, "x", "boom"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<ScriptReader>();
    r->script = c.script;
    auto w = std::make_shared<MultiBufferContainer>();
    auto size = std::make_shared<SizeCounter>();
    // Only the size counter is set in the options; it must end up equal to the number of bytes the
    // writer received.
    auto st = RunCo(io, copy(r, w, CopyOptions{nullptr, size, nullptr}));
    EXPECT_EQ(w->mb.String(), c.written);
    EXPECT_EQ(size->Size, static_cast<int64_t>(c.written.size()));
    // An eof ending gives an empty error string, while a real read error keeps its message.
    EXPECT_EQ(st.err.String(), c.err);
    // Both scripted failures are on the read side, never the write side.
    EXPECT_FALSE(IsWriteError(st));
  }
  // A failing writer is reported as the write side.
  auto [pr, pw] = transport::pipe::New(io.get_executor());
  // Interrupting the read end makes any write to pw fail with ClosedPipe.
  pr->Interrupt();
  auto r = std::make_shared<ScriptReader>();
  r->script = {{"data", {}}};
  auto st = RunCo(io, copy(r, pw));
  EXPECT_TRUE(IsWriteError(st));
  EXPECT_TRUE(st.err.Same(ClosedPipe()));
  // CopyOnceTimeout needs a timed reader.
  EXPECT_EQ(RunCo(io, CopyOnceTimeout(r, pw, 1s)).Message(), "not a TimeoutReader");
}

// Socket to socket through the scatter reader and gathered writer: bytes arrive intact.
TEST(Copy, BetweenSockets) {
  asio::io_context io;
  auto [a0, a1] = SocketPair(SOCK_STREAM);
  auto [b0, b1] = SocketPair(SOCK_STREAM);
  auto src = std::make_shared<common::net::SocketConn>(io.get_executor(), a1, false);
  auto dst = std::make_shared<common::net::SocketConn>(io.get_executor(), b0, false);
  auto reader = NewReader(src);
  auto writer = NewWriter(dst);
  // A stream socket gets the gathering BufferToBytesWriter.
  ASSERT_TRUE(std::dynamic_pointer_cast<BufferToBytesWriter>(writer));
  // Two stream sockets qualify as splice candidates, so copy may relay through the kernel instead
  // of user buffers.
  EXPECT_TRUE(FindSpliceCandidates(reader.get(), writer.get()));
  std::string payload;
  // The 3 MiB pattern is not constant, so dropped or reordered bytes show up in the comparison.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) payload.push_back(static_cast<char>(i * 31 % 253));
  // The producer runs on its own thread because its writes block until copy drains the socket;
  // closing a0 gives the source eof, which ends copy.
  std::thread producer([&, fd = a0] {
    WriteFd(fd, payload);
    ::close(fd);
  });
  std::string received;
  // Reads until the destination is closed (read returns 0), collecting everything copy delivered.
  std::thread consumer([&, fd = b1] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  auto st = RunCo(io, copy(reader, writer));
  EXPECT_FALSE(st);
  // Closing the destination lets the consumer thread see the end and finish.
  dst->Close();
  producer.join();
  consumer.join();
  ::close(b1);
  EXPECT_TRUE(received == payload);
}

TEST(Readers, BufferedAndTimed) {
  asio::io_context io;
  auto r = std::make_shared<ScriptReader>();
  r->script = {{"HEADbody", {}}, {"more", eof()}};
  auto br = std::make_shared<BufferedReader>(r);
  uint8_t head[4];
  // The first scripted read brings "HEADbody"; the 4 bytes that do not fit in head stay buffered.
  auto io1 = RunCo(io, br->Read(head));
  EXPECT_EQ(std::string(head, head + io1.n), "HEAD");
  EXPECT_EQ(br->BufferedBytes(), 4);
  // Buffered bytes come out first, without reading from the underlying reader.
  EXPECT_EQ(RunCo(io, br->ReadMultiBuffer()).mb.String(), "body");
  // ReadAtMost pulls the next scripted read, "more", and returns only 2 bytes of it.
  auto last = RunCo(io, br->ReadAtMost(2));
  EXPECT_EQ(last.mb.String(), "mo");
  auto rest = std::make_shared<MultiBufferContainer>();
  // WriteTo moves the leftover "re" and reports no error, although the script ended with eof.
  EXPECT_FALSE(RunCo(io, br->WriteTo(rest)));
  EXPECT_EQ(rest->mb.String(), "re");

  // A timed read that gives up returns nothing; the pending read delivers later.
  auto [pr, pw] = transport::pipe::New(io.get_executor());
  auto slow = std::make_shared<BufferedReader>(pr);  // not a timed reader itself
  // Wrapping gives a reader that is not timed its own timed reads.
  TimeoutWrapperReader tw(slow);
  // No data within 10 ms: the result is empty and has no error.
  auto t1 = RunCo(io, tw.ReadMultiBufferTimeout(10ms));
  EXPECT_TRUE(t1.mb.IsEmpty());
  EXPECT_FALSE(t1.err);
  MultiBuffer mb;
  MergeBytes(mb, std::span(reinterpret_cast<const uint8_t*>("late"), 4));
  EXPECT_FALSE(RunCo(io, pw->WriteMultiBuffer(std::move(mb))));
  // The read started by the timed call is still pending and delivers the data that arrives later.
  EXPECT_EQ(RunCo(io, tw.ReadMultiBuffer()).mb.String(), "late");
  pw->Close();
}

TEST(Writers, BufferedWriterHoldsUntilFlush) {
  asio::io_context io;
  auto sink = std::make_shared<MultiBufferContainer>();
  BufferedWriter bw(sink);
  auto hdr = std::string_view("header");
  // The whole header is accepted, but held, so the sink stays empty.
  EXPECT_EQ(RunCo(io, bw.Write(std::span(reinterpret_cast<const uint8_t*>(hdr.data()), hdr.size()))).n, 6u);
  EXPECT_EQ(sink->mb.Len(), 0);
  // The next WriteMultiBuffer flushes the held header together with its payload.
  bw.SetFlushNext();
  MultiBuffer payload;
  MergeBytes(payload, std::span(reinterpret_cast<const uint8_t*>("+body"), 5));
  EXPECT_FALSE(RunCo(io, bw.WriteMultiBuffer(std::move(payload))));
  EXPECT_EQ(sink->mb.String(), "header+body");
  EXPECT_FALSE(bw.buffered());
}

// The link-to-connection adapter honours read and write deadlines.
TEST(Connection, Deadlines) {
  asio::io_context io;
  // A size limit of 0 on the input pipe, so the connection's second write must wait until the
  // reader drains it.
  auto [in_r, in_w] = transport::pipe::New(io.get_executor(), transport::pipe::WithSizeLimit(0));
  auto [out_r, out_w] = transport::pipe::New(io.get_executor());
  // The connection writes into in_w and reads from out_r.
  auto conn = std::make_shared<common::net::cnc::Connection>(common::net::cnc::ConnectionOptions{in_w, out_r, false, {}, {}, {}});
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  uint8_t buf[16];
  // Nothing is in the output pipe, so the read gives up with DeadlineExceeded after 20 ms.
  EXPECT_TRUE(RunCo(io, conn->Read(buf)).err.Same(DeadlineExceeded()));
  // Clearing the deadline lets the next read wait until data arrives.
  conn->SetReadDeadline(std::nullopt);
  MultiBuffer mb;
  MergeBytes(mb, std::span(reinterpret_cast<const uint8_t*>("ok"), 2));
  EXPECT_FALSE(RunCo(io, out_w->WriteMultiBuffer(std::move(mb))));
  auto got = RunCo(io, conn->Read(buf));
  EXPECT_EQ(std::string(buf, buf + got.n), "ok");

  // The input pipe holds one write; the second waits and gives up at the deadline.
  std::string big(20000, 'w');
  auto span = std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size());
  // The first write is taken whole even with the limit of 0.
  EXPECT_EQ(RunCo(io, conn->Write(span)).n, big.size());
  conn->SetWriteDeadline(std::chrono::steady_clock::now() + 20ms);
  EXPECT_TRUE(RunCo(io, conn->Write(span)).err.Same(DeadlineExceeded()));
  // The reader gets only the first write's 20000 bytes; the timed-out second write left nothing.
  EXPECT_EQ(RunCo(io, in_r->ReadMultiBuffer()).mb.Len(), 20000);

  conn->Close();
  // After Close, writes fail with ClosedPipe and the input reader sees eof.
  EXPECT_TRUE(RunCo(io, conn->Write(span)).err.Same(ClosedPipe()));
  EXPECT_TRUE(RunCo(io, in_r->ReadMultiBuffer()).err.Same(eof()));
}
