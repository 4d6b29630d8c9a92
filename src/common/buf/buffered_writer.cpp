/*
 * Wraps an inner Writer and, while buffered_ is true, packs writes into a single pooled Buffer
 * that is sent when it fills or is flushed. bytes_ is the inner writer's ByteWriter form, or null.
 * When it is present, Flush and unbuffered Write use it directly; otherwise the buffer goes out as
 * a one-buffer MultiBuffer. SetBuffered(false), a flush-next batch or ReadFrom ends buffering.
 */
#include "common/buf/buffered_writer.h"

#include "common/buf/io_errors.h"
#include "common/buf/writer.h"

namespace vexlo::common::buf {

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> w)
    : w_(std::move(w)), bytes_(dynamic_cast<ByteWriter*>(w_.get())) {}

asio::awaitable<Status> BufferedWriter::append(std::span<const uint8_t> p) {
  while (!p.empty()) {
    // The buffer is created lazily because Flush moves it out, so each fill starts from a fresh
    // one.
    if (!buffer_) buffer_ = Buffer::New();
    p = p.subspan(buffer_->Write(p));
    if (buffer_->IsFull()) {
      Status st = co_await Flush();
      if (st) co_return st;
    }
  }
  co_return Status{};
}

asio::awaitable<IoResult> BufferedWriter::Write(std::span<const uint8_t> p) {
  if (!buffered_ && bytes_) {
    IoResult io = co_await bytes_->Write(p);
    co_return io;
  }
  Status st = co_await append(p);
  // In unbuffered mode without a byte writer, the data is staged in the buffer and flushed at
  // once.
  if (!st && !buffered_) st = co_await Flush();
  // Any error reports 0 bytes, even if earlier full buffers were already flushed.
  co_return IoResult{st ? 0 : p.size(), st};
}

asio::awaitable<Status> BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  if (mb.IsEmpty()) co_return Status{};
  if (!buffered_) co_return co_await w_->WriteMultiBuffer(std::move(mb));
  Status st;
  for (auto* b : mb) {
    st = co_await append(b->Bytes());
    if (st) break;
  }
  // The bytes were copied into buffer_, so the list is released here on success and on error
  // alike.
  mb.release();
  if (st) co_return st;
  if (flush_next_) {
    // Both flags are cleared, so this batch is the last one buffered and later writes pass
    // straight through.
    buffered_ = flush_next_ = false;
    co_return co_await Flush();
  }
  co_return Status{};
}

asio::awaitable<Status> BufferedWriter::Flush() {
  if (!buffer_ || buffer_->IsEmpty()) co_return Status{};
  // buffer_ is emptied before the write, and the moved-out buffer is released when Flush returns,
  // whether the write succeeds or not.
  auto b = std::move(buffer_);
  if (bytes_) {
    IoResult io = co_await bytes_->Write(b->Bytes());
    co_return io.err;
  }
  co_return co_await w_->WriteMultiBuffer(MultiBuffer(std::move(b)));
}

asio::awaitable<Status> BufferedWriter::SetBuffered(bool on) {
  buffered_ = on;
  if (!on) co_return co_await Flush();
  co_return Status{};
}

// Close only closes the inner writer; bytes still in buffer_ are sent only by Flush or
// FlushAndClose.
Status BufferedWriter::Close() { return common::Close(*w_); }

asio::awaitable<Status> BufferedWriter::FlushAndClose() {
  Status st = co_await Flush();
  Status c = Close();
  // Close runs even after a failed flush, and the flush error takes precedence.
  co_return st ? st : c;
}

asio::awaitable<Status> BufferedWriter::ReadFrom(std::shared_ptr<Reader> r, std::shared_ptr<SizeCounter> size) {
  // Buffering is turned off first so that any held bytes go out before the copied data.
  Status st = co_await SetBuffered(false);
  if (st) co_return st;
  CopyStatus cs = co_await CopyLoop(*r, *this, CopyOptions{nullptr, std::move(size), nullptr});
  co_return cs.err;
}

}  // namespace vexlo::common::buf
