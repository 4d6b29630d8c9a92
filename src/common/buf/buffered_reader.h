#pragma once
// BufferedReader: a multi-buffer reader with a held-back list, also usable as a byte reader
// (protocol parsers read headers from it, then hand the rest on as multi-buffers).
#include <memory>

#include "common/buf/copy.h"
#include "common/buf/io.h"

namespace vexlo::common::buf {

class BufferedReader final : public Reader, public ByteReader, public Interruptible, public Closable {
 public:
  using Splitter = size_t (*)(MultiBuffer&, std::span<uint8_t>);
  explicit BufferedReader(std::shared_ptr<Reader> r, MultiBuffer held = {}, Splitter split = nullptr);

  // Serves the held list first; reads from the inner reader only when it is empty.
  asio::awaitable<IoResult> Read(std::span<uint8_t> p) override;
  asio::awaitable<Result<uint8_t>> ReadByte();
  // The held list when non-empty, else one inner read.
  asio::awaitable<ReadResult> ReadMultiBuffer() override;
  // Fills the held list when empty and returns its head of at most n bytes.
  asio::awaitable<ReadResult> ReadAtMost(int64_t n);
  int64_t BufferedBytes() const { return held_.Len(); }
  // Writes the held list, then copies the inner reader to w; end of stream is success.
  asio::awaitable<Status> WriteTo(std::shared_ptr<Writer> w, std::shared_ptr<SizeCounter> size = nullptr);
  void Interrupt() override;
  Status Close() override;

  Reader* inner() const { return r_.get(); }

 private:
  // Makes the held list non-empty, or returns the error that ends the stream. An error that
  // came together with data is kept until that data has been consumed.
  asio::awaitable<Error> fill();

  std::shared_ptr<Reader> r_;
  MultiBuffer held_;
  Error pending_;
  Splitter split_;
};

}  // namespace vexlo::common::buf
