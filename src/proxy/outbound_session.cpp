/*
 * Provides helpers shared by outbounds that talk to a proxy server. They cover attaching the
 * policy manager, starting a session with an idle timer, describing a one-user server, naming the
 * session's outbound, and dialing the server with retries. They also cover passing on an early
 * first payload, relaying with activity tracking, and running the request and response tasks
 * together, where the link's writer is closed only after the response task succeeds.
 */
#include "proxy/outbound_session.h"

#include <functional>
#include <vector>

#include "common/buf/copy.h"
#include "common/buf/io_errors.h"
#include "common/closable.h"
#include "common/retry/retry.h"
#include "common/session/idle_timer.h"
#include "core/instance.h"

namespace vexlo::proxy {

namespace {

namespace buf = common::buf;
using ConnPtr = std::shared_ptr<common::net::Conn>;

// One dial attempt; the connection lands in `out`.
asio::awaitable<Status> DialInto(std::shared_ptr<ConnPtr> out, std::shared_ptr<Dialer> dialer, SessionContext ctx,
                                 common::net::Destination dest) {
  // A failed dial leaves `out` untouched, so a later successful attempt alone fills it.
  auto c = co_await dialer->Dial(ctx, dest);
  if (!c) co_return c.error();
  *out = std::move(*c);
  co_return Status{};
}

asio::awaitable<Status> CloseWriter(buf::Link link) { co_return common::CloseIfClosable(link.writer.get()); }

}  // namespace

// The manager arrives later through set_policy once RequireFeatures can supply it; until then
// StartSession uses the session defaults.
Status ServerOutbound::RequirePolicy(const common::ValueContext& ctx, std::shared_ptr<ServerOutbound> o) {
  return core::RequireFeatures(ctx, [o](std::shared_ptr<features::policy::Manager> pm) { o->set_policy(pm); });
}

void ServerOutbound::StartSession(RelaySession& s, SessionContext ctx, ServerConnGuard& closer) const {
  // The policy level comes from the server's user, not the inbound user. The idle timer cancels
  // the context after ConnectionIdle without activity, and the closer receives the timer too.
  s.policy = policy_ ? policy_->ForLevel(server_.User->Level) : features::policy::SessionDefault();
  s.timer = common::session::CancelOnIdle(ctx, s.policy.Timeouts.ConnectionIdle);
  closer.set_timer(s.timer);
}

common::protocol::ServerSpec OneUserServer(const common::net::Address& address, uint32_t port,
                                           std::shared_ptr<const common::protocol::Account> account, std::string email,
                                           uint32_t level) {
  auto user = std::make_shared<common::protocol::MemoryUser>();
  user->Account = std::move(account);
  user->Email = std::move(email);
  user->Level = level;
  return common::protocol::NewServerSpec(common::net::TCPDestination(address, static_cast<common::net::Port>(port)),
                                         std::move(user));
}

// Fails when the context has no outbound or its target is not valid. Otherwise it names the
// outbound and returns a pointer into the context.
Result<common::session::Outbound*> NamedOutbound(SessionContext ctx, std::string_view name, std::string_view package) {
  auto* ob = ctx->outbound();
  if (!ob || !ob->Target.IsValid()) return Error::New(package, "target not specified");
  ob->Name = std::string(name);
  return ob;
}

asio::awaitable<Result<ConnPtr>> DialServer(SessionContext ctx, std::shared_ptr<Dialer> dialer,
                                            common::net::Destination server, int step_ms, std::string_view package) {
  // The slot is shared because the attempt may run several times; it ends up holding the
  // connection of the attempt that succeeded.
  auto slot = std::make_shared<ConnPtr>();
  std::function<asio::awaitable<Status>()> attempt = [slot, dialer, ctx, server] {
    return DialInto(slot, dialer, ctx, server);
  };
  // The backoff is built from 5 and step_ms; if every attempt fails, the last error is wrapped at
  // warning level.
  auto retry = common::retry::ExponentialBackoff(5, step_ms);
  if (auto e = co_await retry.On(attempt, ctx))
    co_return Error::New(package, "failed to find an available destination").Base(e).AtWarning();
  co_return *slot;
}

asio::awaitable<FirstPayload> ForwardFirstPayload(std::shared_ptr<buf::Reader> r, std::shared_ptr<buf::Writer> w,
                                                  std::chrono::nanoseconds wait) {
  FirstPayload out;
  // Only a TimeoutReader can wait for a bounded time. For any other reader nothing is read and
  // `timed` is false, so the caller must relay without a first payload.
  auto* timed = dynamic_cast<buf::TimeoutReader*>(r.get());
  if (!timed) {
    out.timed = false;
    co_return out;
  }
  buf::ReadResult first = co_await timed->ReadMultiBufferTimeout(wait);
  // What came is passed on even when the read also reports the end.
  if (!first.mb.IsEmpty()) {
    out.data = true;
    if (auto e = co_await w->WriteMultiBuffer(std::move(first.mb))) {
      out.err = e;
      co_return out;
    }
  }
  // The read's outcome is reported as timed out, ended, or another error, each alongside whether
  // data was already passed on.
  if (!first.err) co_return out;
  if (first.err.Is(buf::IoTimeout()))
    out.timed_out = true;
  else if (buf::IsEof(first.err))
    out.ended = true;
  else
    out.err = first.err;
  co_return out;
}

asio::awaitable<Status> Relay(std::shared_ptr<buf::Reader> r, std::shared_ptr<buf::Writer> w,
                              std::shared_ptr<common::signal::ActivityTimer> timer) {
  // Each copied chunk updates the activity timer, which keeps the idle timeout from firing during
  // traffic.
  buf::CopyOptions opt;
  opt.activity = std::move(timer);
  auto copied = co_await buf::copy(std::move(r), std::move(w), std::move(opt));
  co_return copied.err;
}

asio::awaitable<Status> RunSession(SessionContext ctx, buf::Link link, common::task::Task request,
                                   common::task::Task response, std::string_view package) {
  std::vector<common::task::Task> tasks;
  tasks.push_back(std::move(request));
  // The writer is closed only when the response task succeeds. If either task fails, Run reports
  // it and the error is wrapped as "connection ends".
  tasks.push_back(common::task::OnSuccess(std::move(response), [link] { return CloseWriter(link); }));
  Status e = co_await common::task::Run(ctx, std::move(tasks));
  if (e) co_return Error::New(package, "connection ends").Base(e);
  co_return Status{};
}

}  // namespace vexlo::proxy
