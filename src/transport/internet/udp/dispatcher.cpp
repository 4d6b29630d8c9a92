/*
 * Dispatch obtains a link from GetLink, which under mu_ reuses conn_ while it is not dead.
 * Otherwise it dispatches a new link through the routing dispatcher with a child context, an idle
 * timer and a spawned HandleReplies coroutine. HandleReplies passes each reply to the callback
 * until a read error or cancellation, then tears the link down with terminate. terminate runs at
 * most once per Conn, and RemoveRay sets closed_ so no later datagram creates a link.
 */
#include "transport/internet/udp/dispatcher.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/buf/io_errors.h"
#include "common/errors/logging.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "features/routing/dispatcher.h"

namespace vexlo::transport::internet::udp {

namespace {
constexpr std::string_view kPackage = "transport/internet/udp";
}

// dead tells GetLink the link was torn down, so the next datagram builds a new one; terminated
// makes the teardown run once.
struct Dispatcher::Conn {
  common::buf::Link link;
  std::shared_ptr<common::session::ConnectionContext> ctx;
  std::shared_ptr<common::signal::ActivityTimer> timer;
  std::once_flag terminated;
  std::atomic<bool> dead{false};
};

Dispatcher::Dispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher, ResponseCallback callback,
                       std::chrono::nanoseconds idle)
    : dispatcher_(std::move(dispatcher)), callback_(std::move(callback)), idle_(idle) {}

Dispatcher::~Dispatcher() { RemoveRay(); }

// The idle timer, the end of the reply loop, a failed first write and RemoveRay can all reach
// this, and call_once turns the later calls into no-ops.
void Dispatcher::terminate(const std::shared_ptr<Conn>& c) {
  std::call_once(c->terminated, [&] {
    c->dead = true;
    if (c->timer) c->timer->stop();
    c->ctx->cancel();
    (void)common::InterruptOrClose(c->link.reader.get());
    (void)common::InterruptOrClose(c->link.writer.get());
  });
}

Result<std::shared_ptr<Dispatcher::Conn>> Dispatcher::GetLink(const std::shared_ptr<common::session::ConnectionContext>& ctx,
                                                               const common::net::Destination& dest) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New(kPackage, "dispatcher is closed");
  // A live link is reused whatever dest is.
  if (conn_ && !conn_->dead) return conn_;
  common::errors::LogInfo(common::session::LogContext(ctx.get()), kPackage, "establishing new connection for ", dest.String());
  auto c = std::make_shared<Conn>();
  c->ctx = common::session::ConnectionContext::ChildOf(ctx);
  // The child context gets its own fresh outbound list.
  c->ctx->outbounds = {std::make_shared<common::session::Outbound>()};
  auto link = dispatcher_->Dispatch(c->ctx, dest);
  if (!link) {
    // On dispatch failure the child context is cancelled and conn_ is left as it was.
    c->ctx->cancel();
    return Error::New(kPackage, "failed to dispatch request to " + dest.String()).Base(link.error());
  }
  c->link = std::move(*link);
  // The timer holds only a weak pointer, so it does not keep the Conn alive; if the Conn is
  // already gone, nothing happens.
  std::weak_ptr<Conn> weak = c;
  c->timer = common::signal::ActivityTimer::CancelAfterInactivity(
      ctx->executor(),
      [weak] {
        if (auto c = weak.lock()) terminate(c);
      },
      idle_);
  conn_ = c;
  // shared_from_this requires that the Dispatcher be owned by a shared_ptr. The coroutine holds
  // the Dispatcher and the Conn until the replies end.
  asio::co_spawn(ctx->executor(), HandleReplies(shared_from_this(), c, dest), asio::detached);
  return c;
}

asio::awaitable<void> Dispatcher::Dispatch(std::shared_ptr<common::session::ConnectionContext> ctx, common::net::Destination dest,
                                           common::buf::BufferPtr payload) {
  auto lctx = common::session::LogContext(ctx.get());
  common::errors::LogDebug(lctx, kPackage, "dispatch request to: ", dest.String());
  auto c = GetLink(ctx, dest);
  if (!c) {
    common::errors::LogInfoInner(lctx, kPackage, c.error(), "failed to get inbound");
    co_return;
  }
  // A failed write tears the link down, so the next datagram dials a fresh one.
  Status err = co_await (*c)->link.writer->WriteMultiBuffer(common::buf::MultiBuffer(std::move(payload)));
  if (err) {
    common::errors::LogInfoInner(lctx, kPackage, err, "failed to write first UDP payload");
    terminate(*c);
  }
}

asio::awaitable<void> Dispatcher::HandleReplies(std::shared_ptr<Dispatcher> self, std::shared_ptr<Conn> c,
                                                 common::net::Destination dest) {
  (void)self;  // held until the replies end
  common::net::Destination source = dest;
  while (!c->ctx->cancelled()) {
    common::buf::ReadResult r = co_await c->link.reader->ReadMultiBuffer();
    // Only replies that carry data reset the idle timer; outgoing datagrams do not.
    if (!r.mb.IsEmpty()) c->timer->Update();
    while (r.mb.size() > 0) {
      auto b = r.mb.pop_front();
      // A buffer without its own UDP address is reported with the last known source, which starts
      // as dest.
      if (b->UDP) source = *b->UDP;
      co_await callback_(std::move(b), source);
    }
    // Buffers read along with the error are delivered first. EOF ends the loop without a log
    // entry.
    if (r.err) {
      if (!common::buf::IsEof(r.err))
        common::errors::LogInfoInner(common::session::LogContext(c->ctx.get()), kPackage, r.err, "failed to handle UDP input");
      break;
    }
  }
  terminate(c);
}

// conn_ is taken out under the lock, and terminate runs after the lock is released.
void Dispatcher::RemoveRay() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    c = std::move(conn_);
  }
  if (c) terminate(c);
}

}  // namespace vexlo::transport::internet::udp
