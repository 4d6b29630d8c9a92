#include "proxy/freedom/handler.h"

#include "common/buf/copy.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/crypto/rand.h"
#include "common/errors/logging.h"
#include "common/net/socket_conn.h"
#include "common/net/system_resolver.h"
#include "common/retry/retry.h"
#include "common/session/context.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "core/instance.h"
#include "proxy/freedom/fragment_writer.h"
#include "proxy/freedom/noise_writer.h"
#include "transport/internet/proxy_protocol.h"

namespace vexlo::proxy::freedom {

namespace {

constexpr std::string_view kPackage = "proxy/freedom";
namespace buf = common::buf;
using transport::internet::DomainStrategy;

enum class Kind { kNone, kUse, kForce };
Kind kind_of(DomainStrategy s) {
  if (s == DomainStrategy::AS_IS) return Kind::kNone;
  return static_cast<int>(s) >= static_cast<int>(DomainStrategy::FORCE_IP) ? Kind::kForce : Kind::kUse;
}

// The families a strategy asks for, preferred first.
struct Families {
  bool v4 = true, v6 = true;
  bool v6_first = false;
};
Families families_of(DomainStrategy s) {
  switch (s) {
    case DomainStrategy::USE_IP4:
    case DomainStrategy::FORCE_IP4:
      return {true, false, false};
    case DomainStrategy::USE_IP6:
    case DomainStrategy::FORCE_IP6:
      return {false, true, true};
    case DomainStrategy::USE_IP64:
    case DomainStrategy::FORCE_IP64:
      return {true, true, true};
    default:
      return {true, true, false};
  }
}

// UDP to an IP target: the original target's family comes first.
DomainStrategy adapt_for_udp(DomainStrategy s, const net::Address& original) {
  bool v4 = original.IsIPv4();
  if (s == DomainStrategy::USE_IP) return v4 ? DomainStrategy::USE_IP46 : DomainStrategy::USE_IP64;
  if (s == DomainStrategy::FORCE_IP) return v4 ? DomainStrategy::FORCE_IP46 : DomainStrategy::FORCE_IP64;
  return s;
}

asio::awaitable<Result<std::vector<net::Address>>> lookup_for_ip(std::string domain, DomainStrategy s) {
  Families f = families_of(s);
  auto r = co_await net::system_lookup_ip(domain, f.v4, f.v6);
  if (!r) co_return r;
  std::vector<net::Address> out = std::move(*r);
  if (f.v6_first) std::stable_partition(out.begin(), out.end(), [](const net::Address& a) { return a.IsIPv6(); });
  if (out.empty()) co_return Error::New(kPackage, "empty response");
  co_return out;
}

}  // namespace

Handler::Handler(std::shared_ptr<const Config> config, std::shared_ptr<features::policy::Manager> policy)
    : config_(std::move(config)), policy_(std::move(policy)) {}

Result<std::shared_ptr<Handler>> Handler::New(const common::Context& ctx, const Config& config) {
  auto h = std::make_shared<Handler>(std::make_shared<const Config>(config), nullptr);
  if (auto err = core::RequireFeatures(ctx, [h](std::shared_ptr<features::policy::Manager> pm) { h->set_policy(pm); }))
    return err;
  return h;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Handler::dial_once(SessionContext ctx, net::Destination dest,
                                                                      std::shared_ptr<Dialer> dialer,
                                                                      bool redirected) {
  auto lctx = common::session::LogContext(ctx.get());
  auto* ob = ctx->outbound();
  DomainStrategy strategy = config_->domain_strategy;
  if (kind_of(strategy) != Kind::kNone && dest.address.IsDomain()) {
    if (dest.network == net::Network::UDP && !redirected && ob->OriginalTarget.address.IsIP())
      strategy = adapt_for_udp(strategy, ob->OriginalTarget.address);
    auto ips = co_await lookup_for_ip(dest.address.Domain(), strategy);
    if (!ips) {
      errors::LogInfoInner(lctx, kPackage, ips.error(), "failed to get IP address for domain ", dest.address.Domain());
      if (kind_of(strategy) == Kind::kForce) co_return ips.error();
    } else {
      size_t i = ips->size() == 1 ? 0 : static_cast<size_t>(common::crypto::RandBetween(0, static_cast<int64_t>(ips->size())));
      dest.address = (*ips)[i];
      errors::LogInfo(lctx, kPackage, "dialing to ", dest.String());
    }
  }
  auto conn = co_await dialer->Dial(ctx, dest);
  if (!conn) co_return conn.error();
  if (config_->proxy_protocol == 1 || config_->proxy_protocol == 2) {
    std::vector<uint8_t> header;
    net::Destination source = ctx->inbound ? ctx->inbound->Source : net::Destination{};
    transport::internet::WriteProxyHeader(static_cast<int>(config_->proxy_protocol), source, (*conn)->RemoteAddr(),
                                          header);
    auto w = co_await (*conn)->Write(header);
    if (w.err) {
      (void)(*conn)->Close();
      co_return Error::New(kPackage, "failed to set PROXY protocol v" + std::to_string(config_->proxy_protocol)).Base(w.err);
    }
  }
  co_return std::shared_ptr<net::Conn>(std::move(*conn));
}

asio::awaitable<Status> Handler::Process(SessionContext ctx, transport::Link link, std::shared_ptr<Dialer> dialer) {
  auto* ob = ctx->outbound();
  if (!ob || !ob->Target.IsValid()) co_return Error::New(kPackage, "target not specified.");
  ob->Name = "freedom";
  dialer->SetOutboundGateway(ctx, *ob);
  auto lctx = common::session::LogContext(ctx.get());

  net::Destination dest = ob->Target;
  net::Destination udp_override;
  bool redirected = false;
  if (const auto& o = config_->destination_override) {
    if (auto a = o->address.AsAddress()) {
      bool any = *a == net::AnyIP() || *a == net::AnyIPv6();
      if (!any) {
        dest.address = *a;
        udp_override.address = *a;
        redirected = true;
      }
    }
    if (o->port != 0) {
      dest.port = static_cast<net::Port>(o->port);
      udp_override.port = static_cast<net::Port>(o->port);
    }
    udp_override.network = net::Network::UDP;
  }

  std::shared_ptr<net::Conn> conn;
  auto retry = common::retry::ExponentialBackoff(5, 100);
  std::function<asio::awaitable<Status>()> attempt = [&]() -> asio::awaitable<Status> {
    auto c = co_await dial_once(ctx, dest, dialer, redirected);
    if (!c) co_return c.error();
    conn = std::move(*c);
    co_return Status{};
  };
  Status dial_err = co_await retry.On(attempt, ctx);
  if (dial_err) co_return Error::New(kPackage, "failed to open connection to " + dest.String()).Base(dial_err);
  auto close_hook = ctx->on_cancel([conn] { (void)conn->Close(); });
  errors::LogInfo(lctx, kPackage, "connection opened to ", dest.String(), ", local endpoint ",
                  conn->LocalAddr().NetAddr(), ", remote endpoint ", conn->RemoteAddr().NetAddr());

  auto policy = policy_ ? policy_->ForLevel(config_->user_level) : features::policy::SessionDefault();
  std::weak_ptr<common::session::Context> weak = ctx;
  auto timer = common::signal::ActivityTimer::CancelAfterInactivity(
      ctx->executor(),
      [weak] {
        if (auto c = weak.lock()) c->cancel();
      },
      policy.Timeouts.ConnectionIdle);

  bool tcp = dest.network == net::Network::TCP;
  std::shared_ptr<buf::Writer> writer;
  if (tcp && config_->fragment) {
    const auto& f = *config_->fragment;
    errors::LogDebug(lctx, kPackage, "FRAGMENT ", f.packets_from, " ", f.packets_to, " ", f.length_min, " ",
                     f.length_max, " ", f.interval_min, " ", f.interval_max, " ", f.max_split_min, " ",
                     f.max_split_max);
    writer = std::make_shared<FragmentWriter>(f, conn);
  } else {
    writer = buf::NewWriter(conn);
    if (!tcp && !config_->noises.empty()) {
      errors::LogDebug(lctx, kPackage, "NOISE ", config_->noises.size());
      writer = std::make_shared<NoisePacketWriter>(writer, config_->noises, udp_override,
                                                   conn->RemoteAddr().address);
    }
  }
  auto reader = buf::NewReader(conn);

  auto request = [link, writer, timer, policy, conn, tcp]() -> asio::awaitable<Status> {
    buf::CopyOptions opt;
    opt.activity = timer;
    auto st = co_await buf::copy(link.reader, writer, std::move(opt));
    timer->SetTimeout(policy.Timeouts.DownlinkOnly);
    if (st) co_return Error::New(kPackage, "failed to process request").Base(st.err);
    // The client has finished sending: let the server see the end of its input.
    if (tcp)
      if (auto* s = dynamic_cast<net::SocketConn*>(conn->sys_conn())) (void)s->shutdown_write();
    co_return Status{};
  };
  auto response = [link, reader, timer, policy]() -> asio::awaitable<Status> {
    buf::CopyOptions opt;
    opt.activity = timer;
    auto st = co_await buf::copy(reader, link.writer, std::move(opt));
    timer->SetTimeout(policy.Timeouts.UplinkOnly);
    if (st) co_return Error::New(kPackage, "failed to process response").Base(st.err);
    co_return Status{};
  };
  auto close_writer = [link]() -> asio::awaitable<Status> { co_return common::close_if_closable(link.writer.get()); };

  std::vector<common::task::Task> tasks;
  tasks.push_back(std::move(request));
  tasks.push_back(common::task::OnSuccess(std::move(response), std::move(close_writer)));
  Status err = co_await common::task::Run(ctx, std::move(tasks));
  ctx->remove_hook(close_hook);
  timer->stop();
  (void)conn->Close();
  if (err) co_return Error::New(kPackage, "connection ends").Base(err);
  co_return Status{};
}

}  // namespace vexlo::proxy::freedom
