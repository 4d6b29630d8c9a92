/*
 * Wraps an inner Reader with a held-back MultiBuffer. Byte reads, bounded reads and multi-buffer
 * reads are all served from that list first. fill() is the one refill point: it loops until the
 * list is non-empty and defers an error that arrived with data. Read copies through the splitter,
 * which defaults to SplitBytes; ReadMultiBuffer hands the whole list away.
 */
#include "common/buf/buffered_reader.h"

#include "common/buf/io_errors.h"

namespace vexlo::common::buf {

BufferedReader::BufferedReader(std::shared_ptr<Reader> r, MultiBuffer held, Splitter split)
    : r_(std::move(r)), held_(std::move(held)), split_(split ? split : &SplitBytes) {}

asio::awaitable<Error> BufferedReader::fill() {
  // An inner read that yields neither data nor an error just loops for another read.
  while (held_.IsEmpty()) {
    held_.release();
    // The deferred error is returned once; std::exchange clears it so later calls read from the
    // inner reader again.
    if (pending_) co_return std::exchange(pending_, Error());
    ReadResult rr = co_await r_->ReadMultiBuffer();
    held_ = std::move(rr.mb);
    if (rr.err) {
      if (held_.IsEmpty()) co_return rr.err;
      pending_ = rr.err;
    }
  }
  co_return Error();
}

asio::awaitable<IoResult> BufferedReader::Read(std::span<uint8_t> p) {
  // Returns at once so that an empty span never waits on the inner reader.
  if (p.empty()) co_return IoResult{};
  Error err = co_await fill();
  if (err) co_return IoResult{0, err};
  co_return IoResult{split_(held_, p), {}};
}

asio::awaitable<Result<uint8_t>> BufferedReader::ReadByte() {
  uint8_t b = 0;
  IoResult io = co_await Read(std::span<uint8_t>(&b, 1));
  // Any result other than exactly one byte gives the error from fill.
  if (io.n == 1) co_return b;
  co_return io.err;
}

asio::awaitable<ReadResult> BufferedReader::ReadMultiBuffer() {
  Error err = co_await fill();
  if (err) co_return ReadResult{MultiBuffer(), err};
  co_return ReadResult{std::move(held_), {}};
}

asio::awaitable<ReadResult> BufferedReader::ReadAtMost(int64_t n) {
  Error err = co_await fill();
  if (err) co_return ReadResult{MultiBuffer(), err};
  co_return ReadResult{SplitSize(held_, n), {}};
}

asio::awaitable<Status> BufferedReader::WriteTo(std::shared_ptr<Writer> w, std::shared_ptr<SizeCounter> size) {
  CopyStatus cs = co_await CopyLoop(*this, *w, CopyOptions{nullptr, std::move(size), nullptr});
  co_return cs.err;
}

void BufferedReader::Interrupt() { (void)common::Interrupt(*r_); }

Status BufferedReader::Close() { return common::Close(*r_); }

}  // namespace vexlo::common::buf
