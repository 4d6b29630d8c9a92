/*
 * Presents a buffer-based reader and writer as a byte-stream connection with read and write
 * deadlines. Read pulls whole MultiBuffers and keeps the unread rest in held_ across calls. An
 * error that arrives together with data is deferred to pending_. Write and WriteMultiBuffer hand
 * buffers to the input writer. Close marks the connection closed, interrupts the reader, closes
 * the writer and runs on_close.
 */
#include "common/net/cnc/connection.h"

#include "common/buf/io_errors.h"
#include "common/errors/logging.h"
#include "common/buf/reader.h"
#include "common/buf/timeout_reader.h"
#include "common/buf/writer.h"

namespace vexlo::common::net::cnc {

namespace buf = common::buf;
using buf::IoResult;
using buf::MultiBuffer;

std::shared_ptr<buf::Writer> ConnectionInput(std::shared_ptr<buf::ByteWriter> w) {
  return std::make_shared<buf::SequentialWriter>(std::move(w));
}

std::shared_ptr<buf::Reader> ConnectionOutput(std::shared_ptr<buf::ByteReader> r) {
  return std::make_shared<buf::SingleReader>(std::move(r));
}

std::shared_ptr<Connection> NewConnection(ConnectionOptions opt) {
  return std::make_shared<Connection>(std::move(opt));
}

Connection::Connection(ConnectionOptions opt) : opt_(std::move(opt)) {
  if (opt_.output) {
    // timed_reader_ is a raw pointer to the object that reader_ owns, so both always refer to the
    // same reader.
    if (auto* t = dynamic_cast<buf::TimeoutReader*>(opt_.output.get())) {
      reader_ = opt_.output;
      timed_reader_ = t;
    } else {
      auto w = std::make_shared<buf::TimeoutWrapperReader>(opt_.output);
      timed_reader_ = w.get();
      reader_ = std::move(w);
    }
  }
}

Connection::~Connection() { Close(); }

asio::awaitable<IoResult> Connection::Read(std::span<uint8_t> p) {
  using clock = std::chrono::steady_clock;
  while (held_.IsEmpty()) {
    // Drops any empty buffers still held before fetching more.
    held_.release();
    if (closed_) co_return IoResult{0, buf::ClosedPipe()};
    // An error deferred by an earlier call is returned once the held data is used up, and then
    // cleared.
    if (pending_) co_return IoResult{0, std::exchange(pending_, Error())};
    if (!reader_) co_return IoResult{0, buf::eof()};
    buf::ReadResult rr;
    if (read_deadline_) {
      auto left = *read_deadline_ - clock::now();
      if (left <= std::chrono::nanoseconds::zero()) co_return IoResult{0, buf::DeadlineExceeded()};
      rr = co_await timed_reader_->ReadMultiBufferTimeout(left);
      // A pipe reports its own timeout; a wrapped reader returns nothing and keeps reading.
      if (rr.err.Same(buf::IoTimeout()) || (rr.mb.IsEmpty() && !rr.err)) {
        rr.mb.release();
        if (clock::now() >= *read_deadline_) co_return IoResult{0, buf::DeadlineExceeded()};
        continue;
      }
    } else {
      rr = co_await reader_->ReadMultiBuffer();
    }
    held_ = std::move(rr.mb);
    if (rr.err) {
      if (held_.IsEmpty()) co_return IoResult{0, rr.err};
      pending_ = rr.err;  // after the data that came with it
    }
  }
  if (opt_.output_datagrams && held_.front()->Len() > static_cast<int32_t>(p.size()))
    errors::LogWarning(common::ValueContext(), "common/net/cnc", "a datagram of ", held_.front()->Len(),
                       " bytes was cut to the reader's ", p.size());
  size_t n = opt_.output_datagrams ? buf::SplitFirstBytes(held_, p) : buf::SplitBytes(held_, p);
  co_return IoResult{n, {}};
}

asio::awaitable<IoResult> Connection::Write(std::span<const uint8_t> p) {
  MultiBuffer mb;
  mb.reserve(p.size() / buf::kSize + 1);
  buf::MergeBytes(mb, p);
  Status st = co_await WriteMultiBuffer(std::move(mb));
  // Reports either all of p or zero bytes, never a partial count.
  co_return IoResult{st ? 0 : p.size(), st};
}

asio::awaitable<Status> Connection::WriteMultiBuffer(MultiBuffer mb) {
  if (closed_ || !opt_.input) {
    // The buffers are released even when the write is refused, so the caller gives up ownership in
    // every case.
    mb.release();
    co_return buf::ClosedPipe();
  }
  if (write_deadline_) {
    auto left = *write_deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      mb.release();
      co_return buf::DeadlineExceeded();
    }
    // Only an input that is a TimeoutWriter is given the remaining time. Any other input is
    // written after just the check above.
    if (auto* t = dynamic_cast<buf::TimeoutWriter*>(opt_.input.get()))
      co_return co_await t->WriteMultiBufferTimeout(std::move(mb), left);
  }
  co_return co_await opt_.input->WriteMultiBuffer(std::move(mb));
}

Status Connection::Close() {
  // A second Close returns success without repeating the shutdown or running on_close again.
  if (closed_) return {};
  closed_ = true;
  held_.release();
  // Errors from interrupting the reader and closing the input are ignored; only on_close's result
  // is returned.
  if (reader_) (void)common::Interrupt(*reader_);
  if (opt_.input) (void)common::Close(*opt_.input);
  if (opt_.on_close) return opt_.on_close->Close();
  return {};
}

Destination Connection::LocalAddr() const { return opt_.local.value_or(Destination{Address(), 0, Network::TCP}); }
Destination Connection::RemoteAddr() const { return opt_.remote.value_or(Destination{Address(), 0, Network::TCP}); }

}  // namespace vexlo::common::net::cnc
