#include "common/buf/buffered_writer.h"

#include "common/buf/io_errors.h"
#include "common/buf/writer.h"

namespace vexlo::common::buf {

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> w)
    : w_(std::move(w)), bytes_(dynamic_cast<ByteWriter*>(w_.get())) {}

asio::awaitable<Status> BufferedWriter::append(std::span<const uint8_t> p) {
  while (!p.empty()) {
    if (!buffer_) buffer_ = Buffer::make();
    p = p.subspan(buffer_->write(p));
    if (buffer_->full()) {
      Status st = co_await flush();
      if (st) co_return st;
    }
  }
  co_return Status{};
}

asio::awaitable<IoResult> BufferedWriter::write(std::span<const uint8_t> p) {
  if (!buffered_ && bytes_) {
    IoResult io = co_await bytes_->write(p);
    co_return io;
  }
  Status st = co_await append(p);
  if (!st && !buffered_) st = co_await flush();
  co_return IoResult{st ? 0 : p.size(), st};
}

asio::awaitable<Status> BufferedWriter::write_multi_buffer(MultiBuffer mb) {
  if (mb.empty()) co_return Status{};
  if (!buffered_) co_return co_await w_->write_multi_buffer(std::move(mb));
  Status st;
  for (auto* b : mb) {
    st = co_await append(b->bytes());
    if (st) break;
  }
  mb.release();
  if (st) co_return st;
  if (flush_next_) {
    buffered_ = flush_next_ = false;
    co_return co_await flush();
  }
  co_return Status{};
}

asio::awaitable<Status> BufferedWriter::flush() {
  if (!buffer_ || buffer_->empty()) co_return Status{};
  auto b = std::move(buffer_);
  if (bytes_) {
    IoResult io = co_await bytes_->write(b->bytes());
    co_return io.err;
  }
  co_return co_await w_->write_multi_buffer(MultiBuffer(std::move(b)));
}

asio::awaitable<Status> BufferedWriter::set_buffered(bool on) {
  buffered_ = on;
  if (!on) co_return co_await flush();
  co_return Status{};
}

Status BufferedWriter::Close() { return close_if_closable(w_.get()); }

asio::awaitable<Status> BufferedWriter::flush_and_close() {
  Status st = co_await flush();
  Status c = Close();
  co_return st ? st : c;
}

asio::awaitable<Status> BufferedWriter::read_from(std::shared_ptr<Reader> r, std::shared_ptr<SizeCounter> size) {
  Status st = co_await set_buffered(false);
  if (st) co_return st;
  CopyStatus cs = co_await copy_loop(*r, *this, CopyOptions{nullptr, std::move(size), nullptr});
  co_return cs.err;
}

}  // namespace vexlo::common::buf
