#pragma once
// BufferedWriter: collects small writes (a protocol header and the first payload) into one
// buffer until buffering is switched off, so they leave in one packet.
#include <memory>

#include "common/buf/copy.h"
#include "common/buf/io.h"

namespace vexlo::common::buf {

class BufferedWriter final : public Writer, public ByteWriter, public Closable {
 public:
  // Starts in buffered mode. A connection's writer is used by one task at a time.
  explicit BufferedWriter(std::shared_ptr<Writer> w);

  asio::awaitable<IoResult> Write(std::span<const uint8_t> p) override;
  asio::awaitable<Status> WriteMultiBuffer(MultiBuffer mb) override;
  asio::awaitable<Status> Flush();
  // false: flushes and passes later writes straight on.
  asio::awaitable<Status> SetBuffered(bool on);
  // The next multi-buffer write ends buffering.
  void SetFlushNext() { flush_next_ = true; }
  bool buffered() const { return buffered_; }
  // Flushes; closing the inner writer is left to Close().
  Status Close() override;
  asio::awaitable<Status> FlushAndClose();
  // Switches buffering off and copies r into this writer.
  asio::awaitable<Status> ReadFrom(std::shared_ptr<Reader> r, std::shared_ptr<SizeCounter> size = nullptr);

 private:
  asio::awaitable<Status> append(std::span<const uint8_t> p);
  std::shared_ptr<Writer> w_;
  ByteWriter* bytes_;  // the inner writer's byte form, when it has one
  BufferPtr buffer_;
  bool buffered_ = true;
  bool flush_next_ = false;
};

}  // namespace vexlo::common::buf
