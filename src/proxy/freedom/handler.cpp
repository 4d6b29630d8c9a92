#include "proxy/freedom/handler.h"

#include "common/buf/copy.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/splice.h"
#include "common/buf/writer.h"
#include "common/crypto/rand.h"
#include "common/errors/logging.h"
#include "common/net/socket_conn.h"
#include "common/session/idle_timer.h"
#include "transport/internet/dialer.h"
#include "common/retry/retry.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "core/instance.h"
#include "proxy/conn_writer.h"
#include "proxy/freedom/fragment_writer.h"
#include "proxy/freedom/noise_writer.h"
#include "proxy/freedom/packet_io.h"
#include "transport/internet/proxy_protocol.h"

namespace vexlo::proxy::freedom {

namespace {

constexpr std::string_view kPackage = "proxy/freedom";
namespace buf = common::buf;
using transport::internet::DomainStrategy;

// Which directions of a relay have reached their end. Lives in Process's frame, which
// outlives both directions (Run joins them before it returns).
struct Ends {
  bool upload = false;
  bool download = false;
};

// The client's bytes to the server; at their end the server's input is shut (unless the
// server has finished too: the relay then closes both sockets at once).
asio::awaitable<Status> Upload(std::shared_ptr<buf::Reader> from, std::shared_ptr<buf::Writer> to,
                                std::shared_ptr<common::signal::ActivityTimer> timer,
                                std::chrono::nanoseconds downlink_only, std::shared_ptr<common::net::Conn> conn,
                                bool tcp, Ends* ends) {
  buf::CopyOptions opt;
  opt.activity = timer;
  auto st = co_await buf::CopyLoop(*from, *to, std::move(opt));
  if (st) {
    timer->SetTimeout(downlink_only);
    co_return Error::New(kPackage, "failed to process request").Base(st.err);
  }
  ends->upload = true;
  if (ends->download) co_return Status{};
  timer->SetTimeout(downlink_only);
  // The client has finished sending: let the server see the end of its input.
  if (tcp)
    if (auto* s = dynamic_cast<common::net::SocketConn*>(conn->AsSysConn())) (void)s->ShutdownWrite();
  co_return Status{};
}

// The server's bytes to the client (straight between the sockets when `client` is set); at
// their end the client's side is closed.
asio::awaitable<Status> Download(std::shared_ptr<buf::Writer> to, std::shared_ptr<buf::Reader> from,
                                  std::shared_ptr<common::signal::ActivityTimer> timer,
                                  std::chrono::nanoseconds uplink_only, std::shared_ptr<common::net::Conn> conn,
                                  std::shared_ptr<common::net::Conn> client, Ends* ends) {
  Status err;
  if (client) {
    err = co_await buf::SpliceCopy(*conn->AsSysConn(), *client->AsSysConn(), timer);
  } else {
    buf::CopyOptions opt;
    opt.activity = timer;
    buf::CopyStatus st = co_await buf::CopyLoop(*from, *to, std::move(opt));
    err = std::move(st.err);
  }
  if (!err) ends->download = true;
  // Both directions done between two plain sockets: the inbound closes the client's socket
  // right after the relay, which ends its downlink as well as a half-close would.
  if (!err && client && ends->upload) co_return Status{};
  timer->SetTimeout(uplink_only);
  if (err) co_return Error::New(kPackage, "failed to process response").Base(err);
  // The server has finished: the client sees the end of the response.
  co_return common::CloseIfClosable(to.get());
}

}  // namespace

Handler::Handler(std::shared_ptr<const Config> config, std::shared_ptr<features::policy::Manager> policy)
    : config_(std::move(config)), policy_(std::move(policy)) {}

Result<std::shared_ptr<Handler>> Handler::New(const common::ValueContext& ctx, const Config& config) {
  auto h = std::make_shared<Handler>(std::make_shared<const Config>(config), nullptr);
  if (auto err = core::RequireFeatures(ctx, [h](std::shared_ptr<features::policy::Manager> pm) { h->set_policy(pm); }))
    return err;
  return h;
}

asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Handler::DialOnce(SessionContext ctx, common::net::Destination dest,
                                                                      std::shared_ptr<Dialer> dialer,
                                                                      bool redirected) {
  auto lctx = common::session::LogContext(ctx.get());
  auto* ob = ctx->outbound();
  DomainStrategy strategy = config_->domain_strategy;
  if (transport::internet::HasStrategy(strategy) && dest.address.IsDomain()) {
    if (dest.network == common::net::Network::UDP && !redirected && ob->OriginalTarget.address.IsIP())
      strategy = transport::internet::GetDynamicStrategy(strategy, ob->OriginalTarget.address.IsIPv4() ? 0 : 1);
    auto ips = co_await transport::internet::LookupForIP(dest.address.Domain(), strategy, ob->Gateway);
    if (!ips) {
      common::errors::LogInfoInner(lctx, kPackage, ips.error(), "failed to get IP address for domain ", dest.address.Domain());
      if (transport::internet::ForceIP(strategy)) co_return ips.error();
    } else {
      size_t i = ips->size() == 1 ? 0 : static_cast<size_t>(common::crypto::RandBetween(0, static_cast<int64_t>(ips->size())));
      dest.address = (*ips)[i];
      common::errors::LogInfo(lctx, kPackage, "dialing to ", dest.String());
    }
  }
  auto conn = co_await dialer->Dial(ctx, dest);
  if (!conn) co_return conn.error();
  if (config_->proxy_protocol == 1 || config_->proxy_protocol == 2) {
    std::vector<uint8_t> header;
    common::net::Destination source = ctx->inbound ? ctx->inbound->Source : common::net::Destination{};
    transport::internet::WriteProxyHeader(static_cast<int>(config_->proxy_protocol), source, (*conn)->RemoteAddr(),
                                          header);
    auto w = co_await (*conn)->Write(header);
    if (w.err) {
      (void)(*conn)->Close();
      co_return Error::New(kPackage, "failed to set PROXY protocol v" + std::to_string(config_->proxy_protocol)).Base(w.err);
    }
  }
  co_return std::shared_ptr<common::net::Conn>(std::move(*conn));
}

asio::awaitable<Status> Handler::Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) {
  // The set-up's state (names, options, log texts) lives in Open's frame and is gone before
  // the relay's long wait; only what the relay uses stays.
  Result<Relay> opened = co_await Open(ctx, link, std::move(dialer));
  if (!opened) co_return opened.error();
  Relay& r = *opened;
  Ends ends;
  std::vector<asio::awaitable<Status>> tasks;
  tasks.push_back(Upload(link.reader, r.writer, r.timer, r.downlink_only, r.conn, r.tcp, &ends));
  // The download runs in this coroutine (one spawned coroutine less per connection). When
  // the upload fails or the connection is cancelled first, closing the server's socket and
  // interrupting the client's side end it, as a cancellation would.
  std::function<void()> interrupt = [conn = r.conn, to = link.writer] {
    (void)conn->Close();
    (void)common::InterruptOrClose(to.get());
  };
  asio::awaitable<Status> download = Download(link.writer, r.reader, r.timer, r.uplink_only, r.conn, r.client, &ends);
  asio::awaitable<Status> relay = common::task::Run(ctx, std::move(tasks), std::move(download), std::move(interrupt));
  Status err = co_await std::move(relay);
  ctx->RemoveHook(r.close_hook);
  r.timer->stop();
  (void)r.conn->Close();
  if (err) co_return Error::New(kPackage, "connection ends").Base(err);
  co_return Status{};
}

asio::awaitable<Result<Handler::Relay>> Handler::Open(SessionContext ctx, common::buf::Link link,
                                                      std::shared_ptr<Dialer> dialer) {
  auto* ob = ctx->outbound();
  if (!ob || !ob->Target.IsValid()) co_return Error::New(kPackage, "target not specified.");
  ob->Name = "freedom";
  dialer->SetOutboundGateway(ctx, *ob);
  auto lctx = common::session::LogContext(ctx.get());

  common::net::Destination dest = ob->Target;
  common::net::Destination udp_override;
  bool redirected = false;
  if (const auto& o = config_->destination_override) {
    if (auto a = o->address.AsAddress()) {
      bool any = *a == common::net::AnyIP() || *a == common::net::AnyIPv6();
      if (!any) {
        dest.address = *a;
        udp_override.address = *a;
        redirected = true;
      }
    }
    if (o->port != 0) {
      dest.port = static_cast<common::net::Port>(o->port);
      udp_override.port = static_cast<common::net::Port>(o->port);
    }
    udp_override.network = common::net::Network::UDP;
  }

  std::shared_ptr<common::net::Conn> conn;
  auto retry = common::retry::ExponentialBackoff(5, 100);
  std::function<asio::awaitable<Status>()> attempt = [&]() -> asio::awaitable<Status> {
    auto c = co_await DialOnce(ctx, dest, dialer, redirected);
    if (!c) co_return c.error();
    conn = std::move(*c);
    co_return Status{};
  };
  Status dial_err = co_await retry.On(attempt, ctx);
  if (dial_err) co_return Error::New(kPackage, "failed to open connection to " + dest.String()).Base(dial_err);
  auto close_hook = ctx->OnCancel([conn] { (void)conn->Close(); });
  if (common::log::Wanted(common::log::Severity::Info))  // the endpoints cost two system calls
    common::errors::LogInfo(lctx, kPackage, "connection opened to ", dest.String(), ", local endpoint ",
                    conn->LocalAddr().NetAddr(), ", remote endpoint ", conn->RemoteAddr().NetAddr());

  auto policy = policy_ ? policy_->ForLevel(config_->user_level) : features::policy::SessionDefault();
  auto timer = common::session::CancelOnIdle(ctx, policy.Timeouts.ConnectionIdle);

  bool tcp = dest.network == common::net::Network::TCP;
  std::shared_ptr<buf::Writer> writer;
  std::shared_ptr<buf::Reader> reader;
  auto packet = std::dynamic_pointer_cast<transport::internet::PacketConnWrapper>(conn);
  if (tcp && config_->fragment) {
    const auto& f = *config_->fragment;
    common::errors::LogDebug(lctx, kPackage, "FRAGMENT ", f.packets_from, " ", f.packets_to, " ", f.length_min, " ",
                     f.length_max, " ", f.interval_min, " ", f.interval_max, " ", f.max_split_min, " ",
                     f.max_split_max);
    writer = std::make_shared<FragmentWriter>(f, conn);
  } else if (!tcp && packet) {
    std::map<std::string, common::net::Address> resolved;
    if (dest.address.IsDomain()) resolved.emplace(dest.address.Domain(), packet->RemoteAddr().address);
    writer = std::make_shared<PacketWriter>(packet, config_->domain_strategy, udp_override, std::move(resolved));
    reader = std::make_shared<PacketReader>(packet, config_->destination_override.has_value(), dest,
                                            packet->RemoteAddr());
  } else {
    writer = buf::NewWriter(conn);
  }
  if (!tcp && !config_->noises.empty()) {
    common::errors::LogDebug(lctx, kPackage, "NOISE ", config_->noises.size());
    writer = std::make_shared<NoisePacketWriter>(writer, config_->noises, udp_override, conn->RemoteAddr().address);
  }
  if (!reader) reader = buf::NewReader(conn);

  Relay r;
  r.tcp = tcp;
  r.downlink_only = policy.Timeouts.DownlinkOnly;
  r.uplink_only = policy.Timeouts.UplinkOnly;
  // Both ends plain sockets and nothing in between (no counters, no layers): the server's
  // bytes go to the client without passing through user space.
  std::shared_ptr<common::net::Conn> client = ctx->inbound ? ctx->inbound->Conn : nullptr;
  if (tcp && buf::SpliceEnabled() && conn->AsSysConn() && client && client->AsSysConn() &&
      dynamic_cast<ConnWriter*>(link.writer.get()))
    r.client = std::move(client);
  r.conn = std::move(conn);
  r.reader = std::move(reader);
  r.writer = std::move(writer);
  r.timer = std::move(timer);
  r.close_hook = close_hook;
  co_return r;
}

}  // namespace vexlo::proxy::freedom
