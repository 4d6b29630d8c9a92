/*
 * Adapts the statistics feature to the buffer layer. SizeStatWriter sits in front of another
 * writer; besides counting, it passes Close and Interrupt through to that writer.
 * StatCounterAdapter lets buffer code that expects a StatCounter add to a statistics counter.
 */
#pragma once
// SizeStatWriter: counts the bytes of every multi-buffer written through it, then writes.
#include <memory>

#include "common/buf/io.h"
#include "features/stats/manager.h"

namespace vexlo::app::dispatcher {

class SizeStatWriter final : public common::buf::Writer, public common::Closable, public common::Interruptible {
 public:
  SizeStatWriter(std::shared_ptr<features::stats::Counter> counter, std::shared_ptr<common::buf::Writer> writer)
      : counter_(std::move(counter)), writer_(std::move(writer)) {}
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  // Closes the inner writer only when it supports closing; the counter is left untouched.
  Status Close() override { return common::CloseIfClosable(writer_.get()); }
  // The status of interrupting or closing the inner writer is discarded.
  void Interrupt() override { (void)common::InterruptOrClose(writer_.get()); }

 private:
  std::shared_ptr<features::stats::Counter> counter_;
  std::shared_ptr<common::buf::Writer> writer_;
};

// A statistics counter as the buffer layer's counter.
class StatCounterAdapter final : public common::buf::StatCounter {
 public:
  explicit StatCounterAdapter(std::shared_ptr<features::stats::Counter> c) : c_(std::move(c)) {}
  int64_t Add(int64_t delta) override { return c_->Add(delta); }

 private:
  std::shared_ptr<features::stats::Counter> c_;
};

}  // namespace vexlo::app::dispatcher
