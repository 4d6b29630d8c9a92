/*
 * Dials DNS queries through the routing dispatcher. Each dial builds a new connection context
 * carrying the engine, an inbound with the server's tag, and content marked as "dns" with
 * resolution skipped. It then dispatches that context to the destination and wraps the link's
 * writer and reader as a Conn. For UDP, the reader is filtered so that only datagrams from the
 * server or unlabelled ones pass, and the Conn works in datagrams. Closing the Conn cancels the
 * context. DispatcherRef keeps the dispatcher as a weak pointer under a mutex, so a dial fails
 * cleanly before it is set or after it is gone.
 */
#include "app/dns/routed_dial.h"

#include <asio/this_coro.hpp>

#include "common/closable.h"
#include "common/net/cnc/connection.h"
#include "common/session/connection_context.h"
#include "features/routing/dispatcher.h"

namespace vexlo::app::dns {
namespace {

constexpr std::string_view kCaller = "app/dns";

// Ends the flow's session when the query's connection closes.
class CancelOnClose final : public common::Closable {
 public:
  explicit CancelOnClose(std::shared_ptr<common::session::ConnectionContext> ctx) : ctx_(std::move(ctx)) {}
  Status Close() override {
    // Close always reports success; its only effect is cancelling the flow's session.
    ctx_->cancel();
    return {};
  }

 private:
  std::shared_ptr<common::session::ConnectionContext> ctx_;
};

// Replies over UDP are accepted only from the server itself: a datagram that the outbound
// labels with another sender is dropped.
class FromServerOnly final : public common::buf::TimeoutReader, public common::Interruptible {
 public:
  FromServerOnly(std::shared_ptr<common::buf::TimeoutReader> inner, common::net::Destination server)
      : inner_(std::move(inner)), server_(std::move(server)) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override {
    for (;;) {
      // A batch made only of foreign datagrams, with no error, is read again, so this call returns
      // only kept data or an error.
      auto r = Keep(co_await inner_->ReadMultiBuffer());
      if (r.err || r.mb.size() > 0) co_return r;
    }
  }
  // Nothing and no error when only foreign datagrams came: the caller reads on.
  asio::awaitable<common::buf::ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds d) override {
    // Unlike ReadMultiBuffer, this does not loop, so it may return an empty batch with no error.
    co_return Keep(co_await inner_->ReadMultiBufferTimeout(d));
  }
  void Interrupt() override { (void)common::Interrupt(*inner_); }

 private:
  common::buf::ReadResult Keep(common::buf::ReadResult r) const {
    common::buf::ReadResult out;
    // The error is kept even when every buffer is dropped.
    out.err = std::move(r.err);
    while (r.mb.size() > 0) {
      auto b = r.mb.pop_front();
      if (!b->UDP || (b->UDP->address == server_.address && b->UDP->port == server_.port)) out.mb.push_back(std::move(b));
    }
    return out;
  }

  std::shared_ptr<common::buf::TimeoutReader> inner_;
  common::net::Destination server_;
};

asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialRouted(std::shared_ptr<DispatcherRef> ref,
                                                                      std::string tag, common::ValueContext engine,
                                                                      common::net::Destination dest) {
  auto dispatcher = ref->get();
  // The ref may be unset or its dispatcher destroyed; either way nothing is dispatched.
  if (!dispatcher) co_return Error::New(kCaller, "no routing dispatcher for DNS queries");
  auto ex = co_await asio::this_coro::executor;
  auto ctx = common::session::ConnectionContext::make(ex);
  ctx->engine = std::move(engine);
  ctx->inbound = std::make_shared<common::session::Inbound>();
  ctx->inbound->Tag = std::move(tag);
  ctx->content = std::make_shared<common::session::Content>();
  ctx->content->Protocol = "dns";
  ctx->content->SkipDNSResolve = true;
  auto link = dispatcher->Dispatch(ctx, dest);
  if (!link) co_return link.error();
  common::net::cnc::ConnectionOptions o;
  // What the Conn writes goes into the link's writer, and what it reads comes from the link's
  // reader.
  o.input = link->writer;
  o.output = link->reader;
  if (dest.network == common::net::Network::UDP) {
    // The dispatcher's end of a link is a pipe, which reads with a time-out.
    auto timed = std::dynamic_pointer_cast<common::buf::TimeoutReader>(link->reader);
    // Only a reader with time-outs can be wrapped, so a link without one fails the UDP dial.
    if (!timed) co_return Error::New(kCaller, "the routed link cannot carry DNS over UDP");
    o.output = std::make_shared<FromServerOnly>(std::move(timed), dest);
    o.output_datagrams = true;
  }
  o.remote = dest;
  // Closing the Conn cancels the context made above, which ends the dispatched flow.
  o.on_close = std::make_shared<CancelOnClose>(ctx);
  co_return std::shared_ptr<common::net::Conn>(common::net::cnc::NewConnection(std::move(o)));
}

}  // namespace

void DispatcherRef::set(const std::shared_ptr<features::routing::Dispatcher>& d) {
  std::lock_guard lock(mu_);
  d_ = d;
}

std::shared_ptr<features::routing::Dispatcher> DispatcherRef::get() const {
  std::lock_guard lock(mu_);
  // The result is null once the dispatcher has been destroyed, even after set was called.
  return d_.lock();
}

DialFunc RoutedDial(std::shared_ptr<DispatcherRef> ref, std::string tag, common::ValueContext engine) {
  // DialRouted takes its arguments by value, so its coroutine frame holds its own copies and does
  // not need this lambda to stay alive.
  return [ref = std::move(ref), tag = std::move(tag),
          engine = std::move(engine)](common::net::Destination dest) -> asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> {
    return DialRouted(ref, tag, engine, std::move(dest));
  };
}

}  // namespace vexlo::app::dns
