#include "proxy/trojan/client.h"

#include "common/buf/buffered_writer.h"
#include "common/buf/copy.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/logging.h"
#include "common/retry/retry.h"
#include "common/session/connection_context.h"
#include "common/session/idle_timer.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "core/instance.h"

namespace vexlo::proxy::trojan {

namespace {

constexpr std::string_view kPackage = "proxy/trojan";
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);
namespace buf = common::buf;
using common::net::Network;
using ConnPtr = std::shared_ptr<common::net::Conn>;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

struct Session {
  buf::Link link;
  ConnPtr conn;
  common::net::Destination target;
  std::shared_ptr<const MemoryAccount> account;
  std::shared_ptr<common::signal::ActivityTimer> timer;
  features::policy::Session policy;
  common::ValueContext log;
};

// Sets the timer's time-out when a task leaves, on every path.
struct TimeoutOnExit {
  std::shared_ptr<common::signal::ActivityTimer> timer;
  std::chrono::nanoseconds d;
  ~TimeoutOnExit() { timer->SetTimeout(d); }
};

bool IsQuietFirstRead(const Status& st) {
  return !st || st.Cause().Same(buf::IoTimeout()) || st.String().find("not a TimeoutReader") != std::string::npos;
}

asio::awaitable<Status> RequestTask(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.DownlinkOnly};
  auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(s->conn));
  auto cw = std::make_shared<ConnWriter>(bw, s->target, s->account);
  std::shared_ptr<buf::Writer> body = cw;
  if (s->target.network == Network::UDP) body = std::make_shared<PacketWriter>(cw, s->target, s->log);

  // What the client sends within 100 ms leaves in one record with the header: the server
  // takes the header from its first read only.
  Status first = co_await buf::CopyOnceTimeout(s->link.reader, body, kFirstPayloadWait);
  const bool ended = first && buf::IsEof(first);
  if (!ended && !IsQuietFirstRead(first)) co_return err("failed to write A request payload").Base(first).AtWarning();
  if (auto e = co_await bw->SetBuffered(false)) co_return err("failed to flush payload").Base(e).AtWarning();
  if (auto e = co_await cw->WriteMultiBuffer({})) co_return e.AtWarning();
  if (ended) co_return Status{};

  buf::CopyOptions opt;
  opt.activity = s->timer;
  auto copied = co_await buf::copy(s->link.reader, body, std::move(opt));
  if (copied) co_return err("failed to transfer request payload").Base(copied.err).AtInfo();
  co_return Status{};
}

asio::awaitable<Status> ResponseTask(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.UplinkOnly};
  std::shared_ptr<buf::Reader> body = buf::NewReader(s->conn);
  if (s->target.network == Network::UDP)
    body = std::make_shared<PacketReader>(std::make_shared<buf::BufferedReader>(body), s->log);
  buf::CopyOptions opt;
  opt.activity = s->timer;
  auto copied = co_await buf::copy(body, s->link.writer, std::move(opt));
  co_return copied.err;
}

asio::awaitable<Status> DialInto(std::shared_ptr<ConnPtr> out, std::shared_ptr<Dialer> dialer, SessionContext ctx,
                                 common::net::Destination dest) {
  auto c = co_await dialer->Dial(ctx, dest);
  if (!c) co_return c.error();
  *out = std::move(*c);
  co_return Status{};
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const common::ValueContext& ctx, const ClientConfig& config) {
  if (!config.server) return err("no target server found");
  const auto& ep = *config.server;
  auto spec_err = [](Error cause) { return err("failed to get server spec").Base(std::move(cause)).AtError(); };
  auto address = ep.address.AsAddress();
  if (!address || ep.port == 0 || ep.port > 65535) return spec_err(err("invalid server address or port"));
  trojan::Account record;
  if (ep.user && ep.user->account) {
    auto r = common::serial::GetRecord<Account>(*ep.user->account);
    if (!r) return spec_err(r.error());
    record = std::move(*r);
  }
  auto user = std::make_shared<common::protocol::MemoryUser>();
  user->Account = AsAccount(record);
  if (ep.user) {
    user->Email = ep.user->email;
    user->Level = ep.user->level;
  }
  auto c = std::make_shared<Client>();
  c->server_ = common::protocol::NewServerSpec(
      common::net::TCPDestination(*address, static_cast<common::net::Port>(ep.port)), std::move(user));
  if (auto e = core::RequireFeatures(ctx, [c](std::shared_ptr<features::policy::Manager> pm) { c->set_policy(pm); }))
    return e;
  return c;
}

asio::awaitable<Status> Client::Process(SessionContext ctx, buf::Link link, std::shared_ptr<Dialer> dialer) {
  auto* ob = ctx->outbound();
  if (!ob || !ob->Target.IsValid()) co_return err("target not specified");
  ob->Name = "trojan";
  dialer->SetOutboundGateway(ctx, *ob);
  const common::net::Destination target = ob->Target;
  auto lctx = common::session::LogContext(ctx.get());

  auto conn = std::make_shared<ConnPtr>();
  const common::net::Destination dest = server_.Destination;
  auto retry = common::retry::ExponentialBackoff(5, 100);
  if (auto e = co_await retry.On([&]() { return DialInto(conn, dialer, ctx, dest); }, ctx))
    co_return err("failed to find an available destination").Base(e).AtWarning();
  auto close_hook = ctx->OnCancel([c = *conn] { (void)c->Close(); });
  common::errors::LogInfo(lctx, kPackage, "tunneling request to ", target.String(), " via ", dest.NetAddr());

  auto account = std::dynamic_pointer_cast<const MemoryAccount>(server_.User->Account);
  if (!account) {
    ctx->RemoveHook(close_hook);
    (void)(*conn)->Close();
    co_return err("user account is not valid");
  }
  auto policy = policy_ ? policy_->ForLevel(server_.User->Level) : features::policy::SessionDefault();
  auto s = std::make_shared<Session>();
  s->link = link;
  s->conn = *conn;
  s->target = target;
  s->account = account;
  s->timer = common::session::CancelOnIdle(ctx, policy.Timeouts.ConnectionIdle);
  s->policy = policy;
  s->log = lctx;

  std::vector<common::task::Task> tasks;
  tasks.push_back([s]() { return RequestTask(s); });
  tasks.push_back(common::task::OnSuccess([s]() { return ResponseTask(s); }, [link]() -> asio::awaitable<Status> {
    co_return common::CloseIfClosable(link.writer.get());
  }));
  Status e = co_await common::task::Run(ctx, std::move(tasks));
  ctx->RemoveHook(close_hook);
  s->timer->stop();
  (void)s->conn->Close();
  if (e) co_return err("connection ends").Base(e);
  co_return Status{};
}

}  // namespace vexlo::proxy::trojan
