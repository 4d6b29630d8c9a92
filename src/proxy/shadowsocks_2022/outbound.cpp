#include "proxy/shadowsocks_2022/outbound.h"

#include "common/buf/buffered_writer.h"
#include "common/buf/copy.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/logging.h"
#include "common/session/connection_context.h"
#include "common/session/idle_timer.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "core/instance.h"
#include "proxy/shadowsocks_2022/uot.h"

namespace vexlo::proxy::shadowsocks_2022 {

namespace {

constexpr std::string_view kPackage = "proxy/shadowsocks_2022";
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);
namespace buf = common::buf;
using common::net::Network;
using ConnPtr = std::shared_ptr<common::net::Conn>;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// Seals each datagram of the link for its own destination (the target when it names none);
// one that cannot be sealed is dropped alone.
class PacketWriter final : public buf::Writer {
 public:
  PacketWriter(ConnPtr conn, std::shared_ptr<UdpSession> s, common::net::Destination target, common::ValueContext log)
      : conn_(std::move(conn)), s_(std::move(s)), target_(std::move(target)), log_(std::move(log)) {}
  asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    while (mb.size() > 0) {
      buf::BufferPtr b = mb.pop_front();
      if (b->IsEmpty()) continue;
      const common::net::Destination& dest = b->UDP ? *b->UDP : target_;
      auto p = s_->Encode(dest, b->Bytes());
      if (!p) {
        common::errors::LogInfoInner(log_, kPackage, p.error(), "dropping a datagram to ", dest.String());
        continue;
      }
      b.reset();
      auto io = co_await conn_->Write((*p)->Bytes());
      if (io.err) co_return io.err;
    }
    co_return Status{};
  }

 private:
  ConnPtr conn_;
  std::shared_ptr<UdpSession> s_;
  common::net::Destination target_;
  common::ValueContext log_;
};

// The server's packets, each labelled with its source; one that fails to open, replays or is
// stale is dropped alone.
class PacketReader final : public buf::Reader {
 public:
  PacketReader(ConnPtr conn, std::shared_ptr<UdpSession> s, common::ValueContext log)
      : r_(std::make_shared<buf::PacketReader>(std::move(conn))), s_(std::move(s)), log_(std::move(log)) {}
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    for (;;) {
      buf::ReadResult rr = co_await r_->ReadMultiBuffer();
      buf::ReadResult out;
      out.err = rr.err;
      while (rr.mb.size() > 0) {
        buf::BufferPtr b = rr.mb.pop_front();
        if (auto e = s_->Decode(*b)) {
          common::errors::LogInfoInner(log_, kPackage, e, "dropping a datagram from the server");
          continue;
        }
        out.mb.push_back(std::move(b));
      }
      if (out.err || out.mb.size() > 0) co_return out;
    }
  }

 private:
  std::shared_ptr<buf::Reader> r_;
  std::shared_ptr<UdpSession> s_;
  common::ValueContext log_;
};

struct Flow {
  buf::Link link;
  std::shared_ptr<buf::Writer> up;
  std::shared_ptr<buf::Reader> down;
  std::shared_ptr<buf::BufferedWriter> buffered;  // stream flows: the first flight leaves as one write
  std::shared_ptr<buf::Writer> first;              // and gets an empty write when nothing came
  std::shared_ptr<common::signal::ActivityTimer> timer;
  features::policy::Session policy;
};

asio::awaitable<Status> Upload(std::shared_ptr<Flow> f) {
  if (f->buffered) {
    Status st = co_await buf::CopyOnceTimeout(f->link.reader, f->up, kFirstPayloadWait);
    const bool ended = st && buf::IsEof(st);
    if (st && !ended && !st.Cause().Same(buf::IoTimeout()) &&
        st.String().find("not a TimeoutReader") == std::string::npos)
      co_return err("read payload").Base(st);
    if (auto* w = dynamic_cast<RequestWriter*>(f->first.get()); w && !w->header_sent())
      if (auto e = co_await w->WriteMultiBuffer({})) co_return err("client handshake").Base(e);
    if (auto e = co_await f->buffered->SetBuffered(false)) co_return err("write payload").Base(e);
    if (ended) co_return Status{};
  }
  buf::CopyOptions opt;
  opt.activity = f->timer;
  auto cs = co_await buf::copy(f->link.reader, f->up, std::move(opt));
  f->timer->SetTimeout(f->policy.Timeouts.DownlinkOnly);
  co_return cs.err;
}

asio::awaitable<Status> Download(std::shared_ptr<Flow> f) {
  buf::CopyOptions opt;
  opt.activity = f->timer;
  auto cs = co_await buf::copy(f->down, f->link.writer, std::move(opt));
  f->timer->SetTimeout(f->policy.Timeouts.UplinkOnly);
  co_return cs.err;
}

}  // namespace

Result<std::shared_ptr<Outbound>> Outbound::New(const common::ValueContext& ctx, const ClientConfig& config) {
  auto address = config.address.AsAddress();
  if (!address || config.port == 0 || config.port > 65535) return err("invalid server address or port");
  if (config.method != kMethodAes128 && config.method != kMethodAes256 && config.method != kMethodChacha)
    return err("unknown method " + config.method);
  if (config.key.empty()) return err("missing psk");
  auto m = NewMethod(config.method, config.key);
  if (!m) return err("create method").Base(m.error());
  auto o = std::make_shared<Outbound>();
  o->server_ = common::net::TCPDestination(*address, static_cast<common::net::Port>(config.port));
  o->method_ = *m;
  if (config.udp_over_tcp) o->uot_version_ = config.udp_over_tcp_version;
  if (auto e = core::RequireFeatures(ctx, [o](std::shared_ptr<features::policy::Manager> pm) { o->set_policy(pm); }))
    return e;
  return o;
}

asio::awaitable<Status> Outbound::Process(SessionContext ctx, buf::Link link, std::shared_ptr<Dialer> dialer) {
  auto* ob = ctx->outbound();
  if (!ob || !ob->Target.IsValid()) co_return err("target not specified");
  ob->Name = "shadowsocks-2022";
  dialer->SetOutboundGateway(ctx, *ob);
  const common::net::Destination target = ob->Target;
  auto lctx = common::session::LogContext(ctx.get());
  common::errors::LogInfo(lctx, kPackage, "tunneling request to ", target.String(), " via ", server_.NetAddr());
  const bool udp = target.network == Network::UDP;
  if (udp && uot_version_)
    if (auto e = UotWriter::Check(*uot_version_)) co_return e;

  common::net::Destination dest = server_;
  if (udp && !uot_version_) dest.network = Network::UDP;
  auto dialed = co_await dialer->Dial(ctx, dest);
  if (!dialed) co_return err("failed to connect to server").Base(dialed.error());
  ConnPtr conn = std::move(*dialed);
  auto close_hook = ctx->OnCancel([conn] { (void)conn->Close(); });

  auto f = std::make_shared<Flow>();
  f->link = link;
  f->policy = policy_ ? policy_->ForLevel(0) : features::policy::SessionDefault();
  f->timer = common::session::CancelOnIdle(ctx, f->policy.Timeouts.ConnectionIdle);
  if (udp && !uot_version_) {
    auto s = UdpSession::New(method_);
    if (!s) {
      ctx->RemoveHook(close_hook);
      (void)conn->Close();
      co_return s.error();
    }
    std::shared_ptr<UdpSession> session = std::move(*s);
    f->up = std::make_shared<PacketWriter>(conn, session, target, lctx);
    f->down = std::make_shared<PacketReader>(conn, session, lctx);
  } else {
    auto tcp = std::make_shared<TcpSession>();
    tcp->method = method_;
    f->buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    auto request = std::make_shared<RequestWriter>(tcp, f->buffered, udp ? UotMarker(*uot_version_) : target);
    f->first = request;
    auto response =
        std::make_shared<ResponseReader>(tcp, std::make_shared<buf::BufferedReader>(buf::NewReader(conn)));
    if (udp) {
      f->up = std::make_shared<UotWriter>(request, *uot_version_, target, lctx);
      f->down = std::make_shared<UotReader>(std::make_shared<buf::BufferedReader>(response), lctx);
    } else {
      f->up = request;
      f->down = response;
    }
  }

  std::vector<common::task::Task> tasks;
  tasks.push_back([f]() { return Upload(f); });
  tasks.push_back(common::task::OnSuccess([f]() { return Download(f); }, [link]() -> asio::awaitable<Status> {
    co_return common::CloseIfClosable(link.writer.get());
  }));
  Status e = co_await common::task::Run(ctx, std::move(tasks));
  ctx->RemoveHook(close_hook);
  f->timer->stop();
  (void)conn->Close();
  if (e) co_return err("connection ends").Base(e);
  co_return Status{};
}

}  // namespace vexlo::proxy::shadowsocks_2022
