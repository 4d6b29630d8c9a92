/*
 * Builds and runs outbound handlers. New reads the sender and proxy settings, creates the outbound
 * proxy with a weak pointer to the handler in its context, and builds multiplexing clients when a
 * factory is registered. Dispatch resolves the target when the strategy asks for it, offers the
 * link to multiplexing, and otherwise runs the proxy, which calls back into Dial. Dial has three
 * paths: it chains through another outbound by tag over two pipes, serves MagicVersion domains
 * with a local UDP socket, or dials through the transport layer, adding the handler's traffic
 * counters each time.
 */
#include "app/proxyman/outbound/handler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "common/buf/io_errors.h"
#include "common/buf/timeout_reader.h"
#include "common/errors/logging.h"
#include "common/net/cnc/connection.h"
#include "common/registry.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "transport/internet/uot/server_conn.h"
#include "core/instance.h"
#include "platform/socket_options.h"
#include "transport/internet/dialer.h"
#include "transport/internet/security.h"
#include "transport/internet/stat/connection.h"
#include "transport/pipe/pipe.h"

namespace vexlo::app::proxyman::outbound {

namespace {

constexpr std::string_view kPkg = "app/proxyman/outbound";
// Compared with the stream's security type to choose the layer applied over chained connections.
constexpr std::string_view kTlsType = "fenk.transport.internet.tls.Config";

// A function-local static, so the factory exists before any handler is built; SetMuxClientFactory
// replaces it and New reads it.
MuxClientFactory& MuxFactory() {
  static MuxClientFactory f;
  return f;
}

// An n of 0 or 1 gives 0 without building a distribution; otherwise the index is uniform over
// 0..n-1.
size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return n <= 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Interrupts or closes the chosen ends of a link, skipping null ends.
void interrupt(const common::buf::Link& link, bool writer, bool reader) {
  if (writer && link.writer) (void)common::InterruptOrClose(link.writer.get());
  if (reader && link.reader) (void)common::InterruptOrClose(link.reader.get());
}

// A separate coroutine, so the spawned task owns its copies of the handler, context and link; its
// status is ignored.
asio::awaitable<void> DispatchChained(std::shared_ptr<features::outbound::Handler> next,
                                       std::shared_ptr<common::session::ConnectionContext> ctx, common::buf::Link link) {
  (void)co_await next->Dispatch(ctx, link);
}

}  // namespace

void SetMuxClientFactory(MuxClientFactory factory) { MuxFactory() = std::move(factory); }

common::net::Address RandomAddressInPrefix(const common::net::Address& via, std::string_view prefix) {
  auto ip = via.IP();
  unsigned bits = 0;
  auto r = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  // The input is returned unchanged when via is not an IP, or the prefix is empty, not a whole
  // decimal number, or wider than the address.
  if (ip.empty() || prefix.empty() || r.ec != std::errc() || r.ptr != prefix.data() + prefix.size() ||
      bits > ip.size() * 8)
    return via;
  thread_local std::mt19937 rng{std::random_device{}()};
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < ip.size(); ++i) {
    // Network bits of this byte come from `via`, host bits are random.
    size_t first_bit = i * 8;
    uint8_t mask = first_bit >= bits ? 0 : bits >= first_bit + 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - (bits - first_bit)));
    out[i] = static_cast<uint8_t>((ip[i] & mask) | (static_cast<uint8_t>(rng()) & ~mask));
  }
  // The bytes have via's length, so they form a valid address and the result is dereferenced
  // directly.
  return *common::net::IPAddress(std::span<const uint8_t>(out.data(), ip.size()));
}

Result<std::shared_ptr<Handler>> Handler::New(const common::ValueContext& ctx, const core::OutboundHandlerConfig& config) {
  std::shared_ptr<Handler> h(new Handler());
  h->ctx_ = ctx;
  h->tag_ = config.tag;
  h->counters_ = GetTrafficCounters(ctx, config.tag, false);
  // The manager arrives through a callback once the feature exists. The weak pointer keeps the
  // callback from holding the handler, and a handler already gone ignores it.
  if (auto err = core::RequireFeatures(ctx, [weak = std::weak_ptr<Handler>(h)](std::shared_ptr<features::outbound::Manager> m) {
        if (auto self = weak.lock()) self->outbound_manager_ = m;
      }))
    return err;

  if (config.sender_settings) {
    auto s = common::serial::GetRecord<SenderConfig>(*config.sender_settings);
    if (!s) return Error::New(kPkg, "settings is not SenderConfig");
    h->sender_ = std::move(*s);
  }
  // Without sender settings, the stream config is built from a null pointer.
  auto stream = transport::internet::ToMemoryStreamConfig(h->sender_ ? h->sender_->stream_settings.get() : nullptr);
  if (!stream) return Error::New(kPkg, "failed to parse stream settings").Base(stream.error()).AtWarning();
  h->stream_ = std::move(*stream);

  h->proxy_config_ = config.proxy_settings;
  // A missing proxy setting and a created object that is not an outbound proxy give the same
  // error.
  if (!config.proxy_settings) return Error::New(kPkg, "not an outbound handler");
  auto record = common::serial::GetInstance(*config.proxy_settings);
  if (!record) return record.error();
  // The proxy finds its handler through kHandlerKey as a weak pointer, so the proxy and the
  // handler do not keep each other alive.
  auto proxy_ctx = ctx.With(kHandlerKey, std::make_shared<const std::weak_ptr<Handler>>(h));
  auto obj = common::CreateObject(proxy_ctx, *record);
  if (!obj) return obj.error();
  h->proxy_ = std::dynamic_pointer_cast<proxy::Outbound>(*obj);
  if (!h->proxy_) return Error::New(kPkg, "not an outbound handler");

  if (h->sender_ && h->sender_->multiplex_settings && h->sender_->multiplex_settings->enabled) {
    auto& mux = *h->sender_->multiplex_settings;
    // A concurrency of 0 becomes 8 and is written back into the stored settings.
    if (mux.concurrency == 0) mux.concurrency = 8;
    h->udp443_ = mux.xudpProxyUDP443;
    if (auto& make = MuxFactory()) {
      // The last argument selects the XUDP client; a second client is built only when
      // xudpConcurrency is non-zero.
      auto m = make(h, mux, mux.concurrency, false);
      if (!m) return m.error();
      h->mux_ = std::move(*m);
      if (mux.xudpConcurrency != 0) {
        auto x = make(h, mux, mux.xudpConcurrency, true);
        if (!x) return x.error();
        h->xudp_ = std::move(*x);
      }
    } else {
      // Without a factory the handler still works and sends every connection through the proxy.
      common::errors::LogWarning(ctx, kPkg, "multiplexing is not supported by this build; outbound ", config.tag,
                         " connects without it");
    }
  }
  return h;
}

// Close failures are ignored, so Close always succeeds.
Status Handler::Close() {
  if (mux_) (void)mux_->Close();
  if (xudp_) (void)xudp_->Close();
  if (auto* c = dynamic_cast<common::Closable*>(proxy_.get())) (void)c->Close();
  return {};
}

std::optional<common::serial::TypedMessage> Handler::SenderSettings() const {
  if (!sender_) return std::nullopt;
  return common::serial::ToTypedMessage(*sender_);
}

common::serial::TypedMessage Handler::ProxySettings() const {
  return proxy_config_.value_or(common::serial::TypedMessage{});
}

asio::awaitable<Status> Handler::Dispatch(std::shared_ptr<common::session::ConnectionContext> ctx, common::buf::Link link) {
  // Keeps the handler alive for the whole dispatch; it is also passed to the proxy so the proxy
  // can call Dial.
  auto self = shared_from_this();
  // Ending the link always acts on the ends the dispatcher gave, whatever the protocol's
  // wrappers.
  const common::buf::Link ends = link;
  // The set-up's state (names, log texts, multiplexing) lives in Prepare's frame, gone before
  // the connection's long wait.
  Prepared prepared = co_await Prepare(ctx, std::move(link));
  // A finished set-up ends here with its status: a forced resolution that failed, a mux dispatch
  // that succeeded, or a multiplexing rejection or failure.
  if (prepared.done) co_return std::move(prepared.status);
  Status err = co_await proxy_->Process(ctx, std::move(prepared.link), self);
  bool closed_pipe = false;
  // End of stream, a closed pipe and cancellation count as normal endings and become success.
  if (err) {
    const Error root = err.Cause();
    closed_pipe = root.Same(common::buf::ClosedPipe());
    if (common::buf::IsEof(err) || closed_pipe || root.Same(common::session::ConnectionContext::CanceledError())) err = {};
  }
  // There are three endings. A real error is reported and interrupts the writer end; a closed pipe
  // also interrupts it but is not reported; a clean end closes the writer if it is Closable. The
  // reader end is interrupted in every case.
  if (err) {
    err = Error::New(kPkg, "failed to process outbound traffic").Base(err);
    common::session::SubmitOutboundErrorToOriginator(*ctx, err);
    common::errors::Log(common::session::LogContext(ctx.get()), common::log::Severity::Info, err);
    interrupt(ends, true, false);
  } else if (closed_pipe) {
    interrupt(ends, true, false);
  } else if (auto* c = dynamic_cast<common::Closable*>(ends.writer.get())) {
    (void)c->Close();
  }
  interrupt(ends, false, true);
  co_return err;
}

Handler::Prepared Handler::Finished(Status status) {
  Prepared p;
  p.done = true;
  p.status = std::move(status);
  return p;
}

asio::awaitable<Handler::Prepared> Handler::Prepare(std::shared_ptr<common::session::ConnectionContext> ctx,
                                                    common::buf::Link link) {
  const common::ValueContext log = common::session::LogContext(ctx.get());
  // A context with no outbound entry gets one, so ob always refers to a live entry.
  if (ctx->outbounds.empty()) ctx->outbounds.push_back(std::make_shared<common::session::Outbound>());
  common::session::Outbound& ob = *ctx->outbounds.back();
  const auto& content = ctx->content;
  const auto strategy = sender_ ? sender_->target_strategy : transport::internet::DomainStrategy::AS_IS;

  // Resolution runs only when the sender sets a resolving strategy, the target is a domain, and
  // the content has not asked to skip DNS.
  if (transport::internet::HasStrategy(strategy) && ob.Target.address.IsDomain() && !(content && content->SkipDNSResolve)) {
    auto s = strategy;
    // For UDP with an IP original target, the strategy is narrowed to that address's family: 0 for
    // IPv4, 1 for IPv6.
    if (ob.Target.network == common::net::Network::UDP && ob.OriginalTarget.IsValid() && ob.OriginalTarget.address.IsIP())
      s = transport::internet::GetDynamicStrategy(s, ob.OriginalTarget.address.IsIPv4() ? 0 : 1);
    const std::string domain = ob.Target.address.Domain();
    auto ips = co_await transport::internet::LookupForIP(domain, s, std::nullopt);
    if (!ips) {
      common::errors::LogInfoInner(log, kPkg, ips.error(), "failed to resolve ip for target ", domain);
      // A failed lookup is fatal only for strategies that force an IP; otherwise the domain target
      // is kept.
      if (transport::internet::ForceIP(s)) {
        Error err = Error::New(kPkg, "failed to resolve ip for target " + domain).Base(ips.error());
        common::session::SubmitOutboundErrorToOriginator(*ctx, err);
        interrupt(link, true, true);
        co_return Finished(std::move(err));
      }
    } else {
      // One resolved address is picked at random for each connection.
      ob.Target.address = (*ips)[RandomIndex(ips->size())];
      common::errors::LogInfo(log, kPkg, "target: ", domain, " resolved to: ", ob.Target.address.String());
    }
  }

  // The wrappers below are for the protocol; ending the link always acts on its own ends.
  const common::buf::Link ends = link;
  // When a UDP target differs from its original, both ends are wrapped with endpoint overrides
  // given the current and original addresses.
  if (ob.Target.network == common::net::Network::UDP && ob.OriginalTarget.IsValid() && ob.OriginalTarget != ob.Target) {
    link.reader = std::make_shared<common::buf::EndpointOverrideReader>(link.reader, ob.Target.address,
                                                                        ob.OriginalTarget.address);
    link.writer = std::make_shared<common::buf::EndpointOverrideWriter>(link.writer, ob.Target.address,
                                                                        ob.OriginalTarget.address);
  }

  if (mux_) {
    // Multiplexing: UDP to port 443 may skip it or be refused.
    bool udp = ob.Target.network == common::net::Network::UDP;
    bool skip = false;
    Error failure;
    // udp443_ holds xudpProxyUDP443. Only "skip" and "reject" are acted on; any other value sends
    // UDP to port 443 through multiplexing like other traffic.
    if (udp && ob.Target.port == 443 && udp443_ == "skip") {
      skip = true;
    } else if (udp && ob.Target.port == 443 && udp443_ == "reject") {
      failure = Error::New(kPkg, "XUDP rejected UDP/443 traffic").AtInfo();
    } else {
      // UDP goes to the XUDP client when one exists; everything else goes to the main client.
      auto& m = udp && xudp_ ? xudp_ : mux_;
      // A disabled client lets the connection fall through to the proxy.
      if (!m->Enabled()) {
        skip = true;
      } else {
        failure = co_await m->Dispatch(ctx, link);
        // A successful mux dispatch finishes the connection without the proxy.
        if (!failure) co_return Finished(Status{});
      }
    }
    // Reaching here without skip means a rejection or a mux failure, and either one ends both
    // directions of the link.
    if (!skip) {
      Error err = Error::New(kPkg, "failed to process mux outbound traffic").Base(failure);
      common::session::SubmitOutboundErrorToOriginator(*ctx, err);
      common::errors::Log(log, common::log::Severity::Info, err);
      interrupt(ends, true, true);
      co_return Finished(std::move(err));
    }
  }
  Prepared p;
  p.link = std::move(link);
  co_return p;
}

void Handler::SetOutboundGateway(const proxy::SessionContext& ctx, common::session::Outbound& ob) {
  // No gateway is set when one is already chosen, there is no via, or the connection goes through
  // a proxy tag or a dialer proxy.
  if (ob.Gateway || !sender_ || !sender_->via) return;
  if (sender_->proxy_settings && !sender_->proxy_settings->tag.empty()) return;
  if (stream_->socket_settings && !stream_->socket_settings->dialer_proxy.empty()) return;
  auto via = sender_->via->AsAddress();
  if (!via) return;
  const common::ValueContext log = common::session::LogContext(ctx.get());
  // A CIDR prefix takes priority over the special via names: the gateway is a random address
  // inside via's prefix.
  if (!sender_->via_cidr.empty()) {
    ob.Gateway = RandomAddressInPrefix(*via, sender_->via_cidr);
  } else if (via->IsDomain() && via->Domain() == "origin") {
    if (ctx && ctx->inbound && ctx->inbound->Local.address.IsIP()) {
      ob.Gateway = ctx->inbound->Local.address;
      common::errors::LogDebug(log, kPkg, "use inbound local ip as sendthrough: ", ob.Gateway->String());
    }
  } else if (via->IsDomain() && via->Domain() == "srcip") {
    if (ctx && ctx->inbound && ctx->inbound->Source.address.IsIP()) {
      ob.Gateway = ctx->inbound->Source.address;
      common::errors::LogDebug(log, kPkg, "use inbound source ip as sendthrough: ", ob.Gateway->String());
    }
  } else {
    // Any other via address is used as it is.
    ob.Gateway = *via;
  }
}

asio::awaitable<Result<std::shared_ptr<transport::internet::stat::Connection>>> Handler::Dial(proxy::SessionContext ctx,
                                                                                             common::net::Destination dest) {
  using ConnPtr = std::shared_ptr<transport::internet::stat::Connection>;
  auto ex = co_await asio::this_coro::executor;
  const common::ValueContext log = common::session::LogContext(ctx.get());

  // Chaining through a tag skips the gateway choice, the MagicVersion check and direct dialling.
  if (sender_ && sender_->proxy_settings && !sender_->proxy_settings->tag.empty()) {
    // Chaining at the protocol level: the other outbound carries our protocol's bytes.
    const std::string& tag = sender_->proxy_settings->tag;
    auto manager = outbound_manager_.lock();
    // A manager not yet delivered, or already gone, is treated like an unknown tag.
    auto next = manager ? manager->GetHandler(tag) : nullptr;
    if (!next) {
      common::errors::LogError(log, kPkg, "failed to get outbound handler with tag: ", tag);
      co_return Error::New(kPkg, "failed to get outbound handler with tag: " + tag);
    }
    common::errors::LogDebug(log, kPkg, "proxying to ", tag, " for dest ", dest.String());
    // The chained session is a child of the caller's session, or a fresh root when there is none.
    auto chain_ctx = ctx ? common::session::ConnectionContext::ChildOf(ctx) : common::session::ConnectionContext::make(ex);
    auto ob = std::make_shared<common::session::Outbound>();
    ob->Target = dest;
    ob->Tag = tag;
    chain_ctx->outbounds.push_back(std::move(ob));

    // The two pipes form a duplex. The chained handler reads what this connection writes into up
    // and writes into down, which this connection reads.
    auto opt = transport::pipe::OptionsFromContext(ctx.get());
    // (No structured bindings: g++ 12 destroys their object twice inside a coroutine.)
    auto up = transport::pipe::New(ex, opt);
    auto down = transport::pipe::New(ex, opt);
    auto up_writer = up.second;
    auto down_reader = down.first;
    common::buf::Link link{up.first, down.second};
    asio::co_spawn(ex, DispatchChained(next, chain_ctx, link), asio::detached);

    common::net::cnc::ConnectionOptions o;
    o.input = up_writer;
    o.output = down_reader;
    o.remote = dest;
    ConnPtr conn = std::make_shared<common::net::cnc::Connection>(std::move(o));
    // Only the TLS security type is layered over a chained connection; other security settings are
    // not applied here.
    if (stream_->security_settings && stream_->security_type == kTlsType) {
      const auto* tls = transport::internet::FindSecurityLayer(kTlsType);
      if (!tls || !tls->client) {
        (void)conn->Close();
        co_return Error::New(kPkg, "security " + std::string(kTlsType) + " is not supported by this build").AtError();
      }
      auto secured = co_await tls->client(ctx, conn, dest, stream_);
      if (!secured) {
        (void)conn->Close();
        co_return secured.error();
      }
      conn = std::move(*secured);
    }
    co_return transport::internet::stat::WithCounters(std::move(conn), counters_.downlink, counters_.uplink);
  }

  // The gateway is chosen only on the non-chained path, before dialling.
  if (sender_ && sender_->via && ctx && ctx->outbound()) SetOutboundGateway(ctx, *ctx->outbound());

  // A domain that MagicVersion maps to a non-zero version is not dialled; a local UDP socket
  // serves it instead.
  if (dest.address.IsDomain())
    if (int version = transport::internet::uot::MagicVersion(dest.address.Domain()); version != 0) co_return co_await DialUot(ctx, version);

  auto conn = co_await transport::internet::Dial(ctx, dest, stream_);
  if (!conn) co_return conn.error();
  ConnPtr c = transport::internet::stat::WithCounters(std::move(*conn), counters_.downlink, counters_.uplink);
  // The dialled connection is recorded on the session's outbound entry.
  if (ctx && ctx->outbound()) ctx->outbound()->Conn = c;
  co_return c;
}

asio::awaitable<Result<std::shared_ptr<transport::internet::stat::Connection>>> Handler::DialUot(proxy::SessionContext,
                                                                                                 int version) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [](std::string why) { return Error::New(kPkg, "unable to listen socket").Base(Error::New(std::move(why))); };
  // IPv4 only and close-on-exec; the socket is bound below to the any address and a port chosen by
  // the system.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return fail(std::strerror(errno));
  // A failure to apply socket options is logged, and the socket is used anyway.
  if (stream_->socket_settings)
    if (auto err = platform::ApplyInboundSocketOptions(fd, "udp", *stream_->socket_settings))
      common::errors::LogInfoInner(ctx_, kPkg, err, "failed to apply socket options");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    // errno is saved before close, which may overwrite it.
    std::string why = std::strerror(errno);
    ::close(fd);
    co_return fail(why);
  }
  std::shared_ptr<transport::internet::stat::Connection> conn = std::make_shared<transport::internet::uot::ServerConn>(ex, fd, version);
  co_return transport::internet::stat::WithCounters(std::move(conn), counters_.downlink, counters_.uplink);
}

// Registers New as the creator for OutboundHandlerConfig, so a config of that type builds a
// Handler.
Status RegisterHandlerCreator() {
  return common::RegisterConfig<core::OutboundHandlerConfig>(
      [](const common::ValueContext& ctx, core::OutboundHandlerConfig& config) -> Result<std::shared_ptr<common::Object>> {
        return common::AsObject(Handler::New(ctx, config));
      });
}

}  // namespace vexlo::app::proxyman::outbound
