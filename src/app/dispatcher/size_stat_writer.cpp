#include "app/dispatcher/size_stat_writer.h"

namespace vexlo::app::dispatcher {

asio::awaitable<Status> SizeStatWriter::write_multi_buffer(common::buf::MultiBuffer mb) {
  counter_->Add(mb.len());
  co_return co_await writer_->write_multi_buffer(std::move(mb));
}

}  // namespace vexlo::app::dispatcher
