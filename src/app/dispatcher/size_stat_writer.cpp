/*
 * Adds each multi-buffer's length to the counter before forwarding it, so bytes are counted even
 * when the inner write fails.
 */
#include "app/dispatcher/size_stat_writer.h"

namespace vexlo::app::dispatcher {

asio::awaitable<Status> SizeStatWriter::WriteMultiBuffer(common::buf::MultiBuffer mb) {
  counter_->Add(mb.Len());
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

}  // namespace vexlo::app::dispatcher
