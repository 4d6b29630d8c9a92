#pragma once
// MultiBufferContainer: one MultiBuffer exposed as byte reader and writer, multi-buffer reader
// and writer, and closable (an in-memory stream for tests and framing code).
#include "common/buf/io.h"

namespace vexlo::common::buf {

class MultiBufferContainer final : public Reader, public Writer, public ByteReader, public ByteWriter, public Closable {
 public:
  MultiBuffer mb;

  // split_bytes into p; end of stream when empty.
  asio::awaitable<IoResult> read(std::span<uint8_t> p) override;
  // Hands over the whole list.
  asio::awaitable<ReadResult> read_multi_buffer() override;
  // merge_bytes; always the full length.
  asio::awaitable<IoResult> write(std::span<const uint8_t> p) override;
  // Appends the list.
  asio::awaitable<Status> write_multi_buffer(MultiBuffer m) override;
  // Releases everything.
  Status Close() override;
};

}  // namespace vexlo::common::buf
