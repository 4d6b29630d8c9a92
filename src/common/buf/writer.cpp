/*
 * Turns buffer lists into writes on a byte sink or connection. NewWriter sends streams through
 * BufferToBytesWriter and datagrams through SequentialWriter, which makes one write per buffer.
 * BufferToBytesWriter writes a single buffer with the WriteAllBytes loop. It writes several
 * buffers as gathered writes: a sendmsg loop on the socket, or WriteGathered when there is none.
 * Its counter, when given, is credited with the bytes actually sent, also on failure.
 */
#include "common/buf/writer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/buf/io_errors.h"

namespace vexlo::common::buf {

asio::awaitable<Status> WriteAllBytes(std::shared_ptr<ByteWriter> w, std::span<const uint8_t> p,
                                        StatCounter* counter) {
  size_t done = 0;
  Status st;
  while (done < p.size()) {
    IoResult io = co_await w->Write(p.subspan(done));
    // Bytes from a write that also failed still count toward the total credited below.
    done += io.n;
    if (io.err) {
      st = io.err;
      break;
    }
    // A write that reports neither progress nor an error would loop forever, so it ends the loop
    // as an error.
    if (io.n == 0) {
      st = Error::New("common/buf", "short write");
      break;
    }
  }
  if (counter && done) counter->Add(static_cast<int64_t>(done));
  co_return st;
}

asio::awaitable<IoResult> ByteWriter::WriteGathered(std::span<const std::span<const uint8_t>> parts) {
  IoResult out;
  for (auto part : parts) {
    IoResult io = co_await Write(part);
    // Stops at the first failing part; out.n sums every part's bytes, those of the failing part
    // included.
    out.n += io.n;
    if (io.err) {
      out.err = io.err;
      break;
    }
  }
  co_return out;
}

asio::awaitable<ReadResult> WriteMultiBufferTo(std::shared_ptr<ByteWriter> w, MultiBuffer mb) {
  while (mb.size() > 0) {
    Status st = co_await WriteAllBytes(w, mb.front()->Bytes());
    // The failing buffer is still at the front of mb, so the caller gets it back along with the
    // untouched rest.
    if (st) co_return ReadResult{std::move(mb), st};
    mb.EraseFront(1);
  }
  co_return ReadResult{};
}

asio::awaitable<Status> SequentialWriter::WriteMultiBuffer(MultiBuffer mb) {
  Status first;
  for (auto* b : mb) {
    if (first) break;
    IoResult io = co_await w_->Write(b->Bytes());
    if (io.err) first = io.err;
  }
  mb.release();
  co_return first;
}

BufferToBytesWriter::BufferToBytesWriter(std::shared_ptr<net::Conn> c, StatCounter* counter)
    : c_(std::move(c)), sys_(c_->AsSysConn()), counter_(counter) {}

asio::awaitable<Status> BufferToBytesWriter::WriteMultiBuffer(MultiBuffer mb) {
  if (mb.size() == 0) co_return Status{};
  if (mb.size() == 1) {
    Status st = co_await WriteAllBytes(c_, mb.front()->Bytes(), counter_);
    mb.release();
    co_return st;
  }
  if (!sys_) {
    // No socket to gather into: the connection gets every buffer in one call, so a record
    // layer beneath seals full records across them and sends them together.
    parts_.clear();
    for (auto* b : mb)
      if (!b->IsEmpty()) parts_.push_back(b->Bytes());
    IoResult io = co_await c_->WriteGathered(parts_);
    parts_.clear();
    if (counter_ && io.n) counter_->Add(static_cast<int64_t>(io.n));
    mb.release();
    co_return io.err;
  }
  iov_.clear();
  for (auto* b : mb)
    if (!b->IsEmpty()) iov_.push_back({b->Bytes().data(), static_cast<size_t>(b->Len())});
  size_t first = 0;  // first iovec with bytes left
  int64_t total = 0;
  Status st;
  while (first < iov_.size()) {
    msghdr msg{};
    msg.msg_iov = iov_.data() + first;
    // At most IOV_MAX entries go out per call; the outer loop sends the rest after first has
    // advanced.
    msg.msg_iovlen = std::min<size_t>(iov_.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(sys_->NativeFd(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full send buffer parks the coroutine until the socket is writable, then the same iovecs
      // are retried.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        st = co_await sys_->WaitWritable();
        if (st) break;
        continue;
      }
      st = Error::New("common/buf", std::strerror(errno));
      break;
    }
    total += n;
    // Advancing over the sent bytes skips whole iovecs and trims a partly sent one. Example:
    // lengths 100 and 50 with n = 120 skip the first and leave the second at offset 20 with 30
    // bytes.
    size_t left = static_cast<size_t>(n);
    while (first < iov_.size() && left >= iov_[first].iov_len) left -= iov_[first++].iov_len;
    if (left) {
      iov_[first].iov_base = static_cast<uint8_t*>(iov_[first].iov_base) + left;
      iov_[first].iov_len -= left;
    }
  }
  iov_.clear();
  if (counter_ && total) counter_->Add(total);
  mb.release();
  co_return st;
}

asio::awaitable<Status> NoOpWriter::WriteMultiBuffer(MultiBuffer mb) {
  mb.release();
  co_return Status{};
}

asio::awaitable<IoResult> NoOpWriter::Write(std::span<const uint8_t> p) { co_return IoResult{p.size(), {}}; }

asio::awaitable<Status> NoOpWriter::ReadFrom(std::shared_ptr<ByteReader> r) {
  auto b = Buffer::New();
  for (;;) {
    b->Clear();
    IoResult io = co_await r->Read(b->tail());
    // Bytes read are thrown away; only the error decides the result, and end of stream counts as
    // success.
    if (io.err) co_return IsEof(io.err) ? Status{} : io.err;
  }
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<net::Conn> c) {
  // A connection that already implements Writer is used as is, without a wrapper.
  if (auto w = std::dynamic_pointer_cast<Writer>(c)) return w;
  // Each buffer is one datagram; a stream gets its buffers gathered (see WriteMultiBuffer).
  if (c->IsDatagram()) return std::make_shared<SequentialWriter>(std::move(c));
  return std::make_shared<BufferToBytesWriter>(std::move(c));
}

}  // namespace vexlo::common::buf
