#include "proxy/shadowsocks/client.h"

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

namespace vexlo::proxy::shadowsocks {

namespace {

constexpr std::string_view kPackage = "proxy/shadowsocks";
namespace buf = common::buf;
using common::net::Network;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// Sends each datagram of the link to the server, sealed for its own destination (the
// request's target when the datagram names none). A datagram too large to seal is dropped.
class UDPWriter final : public buf::Writer {
 public:
  UDPWriter(std::shared_ptr<common::net::Conn> conn, std::shared_ptr<const MemoryAccount> account,
            common::net::Destination target, common::ValueContext log)
      : conn_(std::move(conn)), account_(std::move(account)), target_(std::move(target)), log_(std::move(log)) {}

  asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    while (mb.size() > 0) {
      buf::BufferPtr b = mb.pop_front();
      if (b->IsEmpty()) continue;
      const common::net::Destination& dest = b->UDP ? *b->UDP : target_;
      auto packet = EncodeUDPPacket(*account_, dest, b->Bytes());
      if (!packet) {
        common::errors::LogInfoInner(log_, kPackage, packet.error(), "dropping a datagram to ", dest.String());
        continue;
      }
      b.reset();
      auto io = co_await conn_->Write((*packet)->Bytes());
      if (io.err) co_return io.err;
    }
    co_return Status{};
  }

 private:
  std::shared_ptr<common::net::Conn> conn_;
  std::shared_ptr<const MemoryAccount> account_;
  common::net::Destination target_;
  common::ValueContext log_;
};

// Reads the server's datagrams; each comes out labelled with the remote endpoint it carries.
// A datagram that does not open or parse is dropped, the flow goes on.
class UDPReader final : public buf::Reader {
 public:
  UDPReader(std::shared_ptr<common::net::Conn> conn, std::shared_ptr<const MemoryAccount> account,
            common::ValueContext log)
      : reader_(std::make_shared<buf::PacketReader>(std::move(conn))), account_(std::move(account)), log_(std::move(log)) {}

  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    for (;;) {
      buf::ReadResult rr = co_await reader_->ReadMultiBuffer();
      buf::ReadResult out;
      out.err = rr.err;
      while (rr.mb.size() > 0) {
        buf::BufferPtr b = rr.mb.pop_front();
        if (auto e = DecodeUDPPacket(*account_, *b)) {
          common::errors::LogInfoInner(log_, kPackage, e, "dropping a datagram from the server");
          continue;
        }
        out.mb.push_back(std::move(b));
      }
      if (out.err || out.mb.size() > 0) co_return out;
    }
  }

 private:
  std::shared_ptr<buf::Reader> reader_;
  std::shared_ptr<const MemoryAccount> account_;
  common::ValueContext log_;
};

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const common::ValueContext& ctx, const ClientConfig& config) {
  if (!config.has_server) return err("no target server found");
  const ServerEndpoint& s = config.server;
  auto addr = s.address.AsAddress();
  if (!addr || s.port == 0 || s.port > 65535)
    return err("failed to get server spec").Base(err("invalid server address or port"));
  auto account = AsAccount(s.account);
  if (!account) return err("failed to get server spec").Base(account.error());
  auto user = std::make_shared<common::protocol::MemoryUser>();
  user->Account = *account;
  user->Email = s.email;
  user->Level = s.level;
  auto c = std::make_shared<Client>();
  c->server_ = common::protocol::NewServerSpec(
      common::net::TCPDestination(*addr, static_cast<common::net::Port>(s.port)), std::move(user));
  c->account_ = *account;
  if (auto e = core::RequireFeatures(ctx, [c](std::shared_ptr<features::policy::Manager> pm) { c->set_policy(pm); }))
    return e;
  return c;
}

asio::awaitable<Status> Client::Process(SessionContext ctx, buf::Link link, std::shared_ptr<Dialer> dialer) {
  auto* ob = ctx->outbound();
  if (!ob || !ob->Target.IsValid()) co_return err("target not specified");
  ob->Name = "shadowsocks";
  dialer->SetOutboundGateway(ctx, *ob);
  const common::net::Destination target = ob->Target;
  auto lctx = common::session::LogContext(ctx.get());

  common::net::Destination dest = server_.Destination;
  dest.network = target.network;
  std::shared_ptr<common::net::Conn> conn;
  auto retry = common::retry::ExponentialBackoff(5, 100);
  std::function<asio::awaitable<Status>()> attempt = [&]() -> asio::awaitable<Status> {
    auto c = co_await dialer->Dial(ctx, dest);
    if (!c) co_return c.error();
    conn = std::move(*c);
    co_return Status{};
  };
  if (auto e = co_await retry.On(attempt, ctx))
    co_return err("failed to find an available destination").Base(e).AtWarning();
  auto close_hook = ctx->OnCancel([conn] { (void)conn->Close(); });
  const bool tcp = target.network == Network::TCP;
  common::errors::LogInfo(lctx, kPackage, "tunneling request to ", target.String(), " via ", tcp ? "TCP" : "UDP", ":",
                          server_.Destination.NetAddr());

  auto account = account_;
  if (!std::dynamic_pointer_cast<const MemoryAccount>(server_.User->Account)) co_return err("user account is not valid");
  auto policy = policy_ ? policy_->ForLevel(server_.User->Level) : features::policy::SessionDefault();
  auto timer = common::session::CancelOnIdle(ctx, policy.Timeouts.ConnectionIdle);

  std::vector<common::task::Task> tasks;
  if (tcp) {
    auto request = [link, conn, account, target, timer, policy]() -> asio::awaitable<Status> {
      auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
      auto w = co_await WriteTCPRequest(account, target, bw);
      if (!w) co_return err("failed to write request").Base(w.error());
      Status st = co_await buf::CopyOnceTimeout(link.reader, *w, std::chrono::milliseconds(100));
      if (st && !st.Cause().Same(buf::IoTimeout()) && !buf::IsEof(st) &&
          st.String().find("not a TimeoutReader") == std::string::npos)
        co_return err("failed to write A request payload").Base(st).AtWarning();
      if (auto e = co_await bw->SetBuffered(false)) co_return e;
      buf::CopyOptions opt;
      opt.activity = timer;
      auto cs = co_await buf::copy(link.reader, *w, std::move(opt));
      timer->SetTimeout(policy.Timeouts.DownlinkOnly);
      co_return cs.err;
    };
    auto response = [link, conn, account, timer, policy]() -> asio::awaitable<Status> {
      auto br = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
      auto r = co_await ReadTCPResponse(account, br);
      if (!r) co_return r.error();
      buf::CopyOptions opt;
      opt.activity = timer;
      auto cs = co_await buf::copy(*r, link.writer, std::move(opt));
      timer->SetTimeout(policy.Timeouts.UplinkOnly);
      co_return cs.err;
    };
    tasks.push_back(std::move(request));
    tasks.push_back(common::task::OnSuccess(std::move(response), [link]() -> asio::awaitable<Status> {
      co_return common::CloseIfClosable(link.writer.get());
    }));
  } else {
    auto request = [link, conn, account, target, timer, policy, lctx]() -> asio::awaitable<Status> {
      buf::CopyOptions opt;
      opt.activity = timer;
      auto cs = co_await buf::copy(link.reader, std::make_shared<UDPWriter>(conn, account, target, lctx), std::move(opt));
      timer->SetTimeout(policy.Timeouts.DownlinkOnly);
      if (cs.err) co_return err("failed to transport all UDP request").Base(cs.err);
      co_return Status{};
    };
    auto response = [link, conn, account, timer, policy, lctx]() -> asio::awaitable<Status> {
      buf::CopyOptions opt;
      opt.activity = timer;
      auto cs = co_await buf::copy(std::make_shared<UDPReader>(conn, account, lctx), link.writer, std::move(opt));
      timer->SetTimeout(policy.Timeouts.UplinkOnly);
      if (cs.err) co_return err("failed to transport all UDP response").Base(cs.err);
      co_return Status{};
    };
    tasks.push_back(std::move(request));
    tasks.push_back(common::task::OnSuccess(std::move(response), [link]() -> asio::awaitable<Status> {
      co_return common::CloseIfClosable(link.writer.get());
    }));
  }
  Status e = co_await common::task::Run(ctx, std::move(tasks));
  ctx->RemoveHook(close_hook);
  timer->stop();
  (void)conn->Close();
  if (e) co_return err("connection ends").Base(e);
  co_return Status{};
}

}  // namespace vexlo::proxy::shadowsocks
