/*
 * Gives outbound handlers a default Dispatch that refuses every link handed to it.
 */
#include "common/closable.h"
#include "features/outbound/manager.h"

namespace vexlo::features::outbound {

asio::awaitable<Status> Handler::Dispatch(std::shared_ptr<common::session::ConnectionContext>, common::buf::Link link) {
  // Either end may be null. Each end that is present is interrupted or closed, and its own status
  // is dropped, so the caller sees only the refusal below.
  if (link.writer) (void)common::InterruptOrClose(link.writer.get());
  if (link.reader) (void)common::InterruptOrClose(link.reader.get());
  co_return Error::New("features/outbound", "outbound handler " + Tag() + " cannot dispatch");
}

}  // namespace vexlo::features::outbound
