#pragma once
// The reader the outbound side of a link gets while its first bytes are sniffed: every byte
// read for sniffing stays in the cache (as the same buffers) and is handed on first.
#include <chrono>
#include <memory>
#include <mutex>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/buf/splice.h"

namespace vexlo::app::dispatcher {

class CachedReader final : public common::buf::TimeoutReader,
                           public common::Interruptible,
                           public common::buf::SpliceSourceReader {
 public:
  explicit CachedReader(std::shared_ptr<common::buf::TimeoutReader> inner) : inner_(std::move(inner)) {}

  // One timed read into the cache (its error is returned); then `payload` is cleared and
  // filled with the first bytes of the whole cache, as many as fit.
  asio::awaitable<Status> Cache(common::buf::Buffer& payload, std::chrono::nanoseconds timeout);

  // The whole cache when it holds bytes (leaving it empty), else a read of the inner reader.
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;
  asio::awaitable<common::buf::ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds d) override;
  // Releases the cache and interrupts the inner reader.
  void Interrupt() override;
  common::net::SysConn* SpliceSocket() override;

 private:
  bool TakeCache(common::buf::MultiBuffer& out);

  std::shared_ptr<common::buf::TimeoutReader> inner_;
  std::mutex mu_;
  common::buf::MultiBuffer cache_;
};

}  // namespace vexlo::app::dispatcher
