/*
 * Refuses a connection: New turns on the HTTP mode only when the configured response's type is
 * HTTPResponse, and Process then writes the canned response and waits `linger_` before
 * interrupting or closing the link's writer. The link's reader is never touched and the result is
 * always success.
 */
#include "proxy/blackhole/handler.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/multi_buffer.h"
#include "common/session/connection_context.h"

namespace vexlo::proxy::blackhole {

Result<std::shared_ptr<Handler>> Handler::New(const common::ValueContext&, const Config& config) {
  bool http = config.response && config.response->type == HTTPResponse::kTypeName;
  return std::make_shared<Handler>(http);
}

asio::awaitable<Status> Handler::Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer>) {
  if (auto* ob = ctx->outbound()) ob->Name = "blackhole";
  if (http_) {
    common::buf::MultiBuffer mb;
    common::buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kHTTPResponse.data()),
                                                          kHTTPResponse.size()));
    Status err = co_await link.writer->WriteMultiBuffer(std::move(mb));
    if (!err) {
      // Give the client a moment to read the response before the connection goes away.
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, linger_);
      auto hook = ctx->OnCancel([timer] { timer->cancel(); });
      (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      ctx->RemoveHook(hook);
    }
  }
  (void)common::InterruptOrClose(link.writer.get());
  co_return Status{};
}

}  // namespace vexlo::proxy::blackhole
