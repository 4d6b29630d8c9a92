#include "common/buf/reader.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "common/buf/io_errors.h"
#include "common/bytespool/bytespool.h"
#include "common/platform/env_settings.h"

namespace vexlo::common::buf {

namespace {
Error SysError(int err) { return Error::New("common/buf", std::strerror(err)); }
// At most this many standard buffers per read (256 KiB): fewer system calls per byte on a busy
// stream, while an idle one holds none (see ReadOne).
constexpr int kMaxScatter = 32;
constexpr size_t kMaxDatagram = 65536;
}  // namespace

asio::awaitable<ReadResult> ReadBuffer(std::shared_ptr<ByteReader> r) {
  auto b = Buffer::New();
  IoResult io = co_await r->Read(b->tail());
  ReadResult out;
  if (io.n > 0) {
    b->commit(static_cast<int32_t>(io.n));
    out.mb.push_back(std::move(b));
  }
  out.err = io.err;
  co_return out;
}

asio::awaitable<Status> ReadFullFrom(std::shared_ptr<ByteReader> r, Buffer* b, int32_t n) {
  if (n < 0 || int64_t{b->end()} + n > b->Cap())
    co_return Error::New("common/buf", "out of bound: " + std::to_string(int64_t{b->end()} + n));
  int32_t got = 0;
  while (got < n) {
    IoResult io = co_await r->Read(b->tail().first(static_cast<size_t>(n - got)));
    b->commit(static_cast<int32_t>(io.n));
    got += static_cast<int32_t>(io.n);
    if (got >= n) break;
    if (io.err) co_return (IsEof(io.err) && got > 0) ? UnexpectedEof() : io.err;
  }
  co_return Status{};
}

asio::awaitable<ReadResult> ReadFrom(std::shared_ptr<ByteReader> r) {
  ReadResult out;
  out.mb.reserve(16);
  for (;;) {
    auto b = Buffer::New();
    Status st = co_await ReadFullFrom(r, b.get(), kSize);
    if (!b->IsEmpty()) out.mb.push_back(std::move(b));
    if (st) {
      if (!IsEof(st) && !st.Same(UnexpectedEof())) out.err = st;
      co_return out;
    }
  }
}

asio::awaitable<Result<std::vector<uint8_t>>> ReadAllToBytes(std::shared_ptr<ByteReader> r) {
  ReadResult rr = co_await ReadFrom(std::move(r));
  if (rr.err) co_return rr.err;
  std::vector<uint8_t> out(static_cast<size_t>(rr.mb.Len()));
  CopyTo(rr.mb, out);
  co_return out;
}

asio::awaitable<ReadResult> SingleReader::ReadMultiBuffer() {
  ReadResult out = co_await ReadBuffer(r_);
  // What the source already holds joins the batch, so the writer gathers it into one write.
  while (!out.err && out.mb.size() > 0 && out.mb.size() < kMaxScatter && r_->ReadableNow() > 0) {
    ReadResult more = co_await ReadBuffer(r_);
    MergeMulti(out.mb, std::move(more.mb));
    out.err = more.err;
  }
  co_return out;
}

asio::awaitable<ReadResult> PacketReader::ReadMultiBuffer() {
  // Receive into scratch storage large enough for any datagram, then keep the datagram in a
  // standard buffer when it fits one, else in a pooled buffer of its size.
  struct Scratch {
    size_t cap = 0;
    std::byte* p = bytespool::Alloc(kMaxDatagram, &cap);
    ~Scratch() { bytespool::Free(p, cap); }
  } scratch;
  std::span<uint8_t> space(reinterpret_cast<uint8_t*>(scratch.p), kMaxDatagram);
  for (int attempt = 0; attempt < 64; ++attempt) {
    IoResult io = co_await c_->Read(space);
    if (io.n == 0) {
      if (io.err) co_return ReadResult{MultiBuffer(), io.err};
      continue;
    }
    auto b = io.n <= static_cast<size_t>(kSize) ? Buffer::New() : Buffer::NewWithSize(io.n);
    b->Write(space.first(io.n));
    ReadResult out;
    out.mb.push_back(std::move(b));
    out.err = io.err;
    co_return out;
  }
  co_return ReadResult{MultiBuffer(), Error::New("common/buf", "Reader returns too many empty payloads.")};
}

ReadVReader::ReadVReader(std::shared_ptr<net::Conn> c, StatCounter* counter)
    : c_(std::move(c)), sys_(c_->AsSysConn()), counter_(counter) {}

asio::awaitable<ReadResult> ReadVReader::ReadMultiBuffer() {
  // Not a coroutine itself: the caller awaits the chosen read directly, so an idle connection
  // waits in read_one's small frame alone.
  if (sys_ && current_ == 1) return ReadOne();
  return ReadScatter();
}

asio::awaitable<ReadResult> ReadVReader::ReadScatter() {
  if (!sys_) {
    ReadResult r = co_await ReadBuffer(c_);
    if (counter_) counter_->Add(r.mb.Len());
    co_return r;
  }
  ReadResult out;
  out.mb.reserve(static_cast<size_t>(current_));
  iovec iov[kMaxScatter];
  ssize_t n;
  for (;;) {
    // As in read_one: the buffers are taken for the attempt and go back before a wait.
    for (int i = 0; i < current_; ++i) {
      out.mb.push_back(Buffer::New());
      iov[i] = {out.mb[static_cast<size_t>(i)]->tail().data(), static_cast<size_t>(kSize)};
    }
    n = ::readv(sys_->NativeFd(), iov, current_);
    if (n >= 0) break;
    out.mb.release();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out.err = SysError(errno);
      co_return out;
    }
    Status st = co_await sys_->WaitReadable();
    if (st) {
      out.err = st;
      co_return out;
    }
  }
  if (n == 0) {
    out.mb.release();
    out.err = eof();
    co_return out;
  }
  int filled = 0;
  int64_t left = n;
  for (auto* b : out.mb) {
    int32_t take = static_cast<int32_t>(std::min<int64_t>(left, kSize));
    b->commit(take);
    left -= take;
    if (take > 0) ++filled;
  }
  while (out.mb.size() > static_cast<size_t>(filled)) out.mb.take(out.mb.size() - 1);
  if (filled < current_) current_ = filled;
  else current_ = std::min(current_ * 2, kMaxScatter);
  if (current_ < 1) current_ = 1;
  if (counter_) counter_->Add(n);
  co_return out;
}

// One buffer's worth. The buffer is taken only once the socket has data: an idle connection
// waits for readability holding no buffer (it goes back to the pool before each wait).
asio::awaitable<ReadResult> ReadVReader::ReadOne() {
  ReadResult out;
  for (;;) {
    const int fd = sys_->NativeFd();
    if (fd < 0) {
      out.err = ClosedPipe();
      co_return out;
    }
    auto b = Buffer::New();
    ssize_t n = ::read(fd, b->tail().data(), static_cast<size_t>(kSize));
    if (n > 0) {
      b->commit(static_cast<int32_t>(n));
      if (b->IsFull()) current_ = 2;
      if (counter_) counter_->Add(n);
      out.mb.push_back(std::move(b));
      co_return out;
    }
    if (n == 0) {
      out.err = eof();
      co_return out;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out.err = SysError(errno);
      co_return out;
    }
    b.reset();
    if (Status st = co_await sys_->WaitReadable()) {
      out.err = st;
      co_return out;
    }
  }
}

bool ReadvEnabled() {
  auto v = platform::EnvSetting("fenk.buf.readv");
  return !v || *v == "auto" || *v == "enable";
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Conn> c) {
  if (auto r = std::dynamic_pointer_cast<Reader>(c)) return r;
  if (c->IsDatagram()) return std::make_shared<PacketReader>(std::move(c));
  if (ReadvEnabled() && c->AsSysConn()) return std::make_shared<ReadVReader>(std::move(c));
  return std::make_shared<SingleReader>(std::move(c));
}

}  // namespace vexlo::common::buf
