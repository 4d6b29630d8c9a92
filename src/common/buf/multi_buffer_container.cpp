#include "common/buf/multi_buffer_container.h"

#include "common/buf/io_errors.h"

namespace vexlo::common::buf {

asio::awaitable<IoResult> MultiBufferContainer::read(std::span<uint8_t> p) {
  if (mb.empty()) co_return IoResult{0, eof()};
  co_return IoResult{split_bytes(mb, p), {}};
}

asio::awaitable<ReadResult> MultiBufferContainer::read_multi_buffer() { co_return ReadResult{std::move(mb), {}}; }

asio::awaitable<IoResult> MultiBufferContainer::write(std::span<const uint8_t> p) {
  merge_bytes(mb, p);
  co_return IoResult{p.size(), {}};
}

asio::awaitable<Status> MultiBufferContainer::write_multi_buffer(MultiBuffer m) {
  merge_multi(mb, std::move(m));
  co_return Status{};
}

Status MultiBufferContainer::Close() {
  mb.release();
  return {};
}

}  // namespace vexlo::common::buf
