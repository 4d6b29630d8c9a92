/*
 * Exposes the public list mb as an in-memory stream: writes append to it and reads consume from
 * its front. ReadMultiBuffer moves the whole list out, leaving mb empty for later writes, and
 * Close releases whatever remains.
 */
#include "common/buf/multi_buffer_container.h"

#include "common/buf/io_errors.h"

namespace vexlo::common::buf {

asio::awaitable<IoResult> MultiBufferContainer::Read(std::span<uint8_t> p) {
  if (mb.IsEmpty()) co_return IoResult{0, eof()};
  co_return IoResult{SplitBytes(mb, p), {}};
}

asio::awaitable<ReadResult> MultiBufferContainer::ReadMultiBuffer() { co_return ReadResult{std::move(mb), {}}; }

asio::awaitable<IoResult> MultiBufferContainer::Write(std::span<const uint8_t> p) {
  MergeBytes(mb, p);
  co_return IoResult{p.size(), {}};
}

asio::awaitable<Status> MultiBufferContainer::WriteMultiBuffer(MultiBuffer m) {
  MergeMulti(mb, std::move(m));
  co_return Status{};
}

Status MultiBufferContainer::Close() {
  mb.release();
  return {};
}

}  // namespace vexlo::common::buf
