#pragma once
// MultiBufferContainer: one MultiBuffer exposed as byte reader and writer, multi-buffer reader
// and writer, and closable (an in-memory stream for tests and framing code).
#include "common/buf/io.h"

namespace vexlo::common::buf {

class MultiBufferContainer final : public Reader, public Writer, public ByteReader, public ByteWriter, public Closable {
 public:
  MultiBuffer mb;

  // SplitBytes into p; end of stream when empty.
  asio::awaitable<IoResult> Read(std::span<uint8_t> p) override;
  // Hands over the whole list.
  asio::awaitable<ReadResult> ReadMultiBuffer() override;
  // MergeBytes; always the full length.
  asio::awaitable<IoResult> Write(std::span<const uint8_t> p) override;
  // Appends the list.
  asio::awaitable<Status> WriteMultiBuffer(MultiBuffer m) override;
  // Releases everything.
  Status Close() override;
};

}  // namespace vexlo::common::buf
