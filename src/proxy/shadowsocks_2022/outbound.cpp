/*
 * Builds the Shadowsocks 2022 outbound from its configuration and runs each session through it.
 * Process dials the server and assembles a Flow. For plain UDP the Flow seals packets with a
 * UdpSession. Otherwise it uses a RequestWriter and ResponseReader over the TCP connection,
 * wrapped in UotWriter and UotReader when UDP rides over TCP. Upload and Download then run as the
 * two tasks of RunSession, sharing the Flow and its idle timer. On stream flows Upload holds the
 * first flight in a BufferedWriter so the request header and the first payload can leave together.
 */
#include "proxy/shadowsocks_2022/outbound.h"

#include "common/buf/buffered_writer.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/logging.h"
#include "common/session/connection_context.h"
#include "common/session/idle_timer.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "core/instance.h"
#include "proxy/datagram_packets.h"
#include "proxy/outbound_session.h"
#include "proxy/server_conn_guard.h"
#include "proxy/shadowsocks_2022/uot.h"

namespace vexlo::proxy::shadowsocks_2022 {

namespace {

constexpr std::string_view kPackage = "proxy/shadowsocks_2022";
// How long Upload waits for the first client payload before it sends the request header without
// any payload.
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);
namespace buf = common::buf;
using common::net::Network;
using ConnPtr = std::shared_ptr<common::net::Conn>;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// State shared by both directions; buffered and first are set only for stream flows, meaning TCP
// and UDP over TCP, and stay null for plain UDP.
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
  // On exit the timer is given the downlink-only timeout from the session policy; Download does
  // the same with the uplink-only one.
  TimeoutOnExit on_exit{f->timer, f->policy.Timeouts.DownlinkOnly};
  if (f->buffered) {
    FirstPayload first = co_await ForwardFirstPayload(f->link.reader, f->up, kFirstPayloadWait);
    if (first.err) co_return err("read payload").Base(first.err);
    // If no payload came within kFirstPayloadWait, the RequestWriter has not written yet; an empty
    // write makes it send the header with random padding, so the server still gets the request.
    if (auto* w = dynamic_cast<RequestWriter*>(f->first.get()); w && !w->HeaderSent())
      if (auto e = co_await w->WriteMultiBuffer({})) co_return err("client handshake").Base(e);
    // Turning buffering off lets everything held so far reach the connection, the header together
    // with the first payload.
    if (auto e = co_await f->buffered->SetBuffered(false)) co_return err("write payload").Base(e);
    // The client side ended during the first flight, so there is nothing left to relay.
    if (first.ended) co_return Status{};
  }
  co_return co_await Relay(f->link.reader, f->up, f->timer);
}

asio::awaitable<Status> Download(std::shared_ptr<Flow> f) {
  TimeoutOnExit on_exit{f->timer, f->policy.Timeouts.UplinkOnly};
  co_return co_await Relay(f->down, f->link.writer, f->timer);
}

}  // namespace

Result<std::shared_ptr<Outbound>> Outbound::New(const common::ValueContext& ctx, const ClientConfig& config) {
  auto address = config.address.AsAddress();
  // The address must convert to an IP or domain address, and the port must lie in 1..65535.
  if (!address || config.port == 0 || config.port > 65535) return err("invalid server address or port");
  if (config.method != kMethodAes128 && config.method != kMethodAes256 && config.method != kMethodChacha)
    return err("unknown method " + config.method);
  if (config.key.empty()) return err("missing psk");
  auto m = NewMethod(config.method, config.key);
  if (!m) return err("create method").Base(m.error());
  auto o = std::make_shared<Outbound>();
  o->server_ = common::net::TCPDestination(*address, static_cast<common::net::Port>(config.port));
  o->method_ = *m;
  // uot_version_ stays empty unless UDP over TCP is enabled; Process tests it to choose between
  // packets and the stream.
  if (config.udp_over_tcp) o->uot_version_ = config.udp_over_tcp_version;
  // The policy manager reaches the outbound through this callback; while policy_ is null, Process
  // falls back to the default session policy.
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
  // The UoT version is checked before dialing, so an unsupported one fails without opening a
  // connection.
  if (udp && uot_version_)
    if (auto e = UotWriter::Check(*uot_version_)) co_return e;

  common::net::Destination dest = server_;
  // Only plain UDP dials the server over UDP; TCP and UDP over TCP both use the TCP server
  // destination.
  if (udp && !uot_version_) dest.network = Network::UDP;
  auto dialed = co_await dialer->Dial(ctx, dest);
  if (!dialed) co_return err("failed to connect to server").Base(dialed.error());
  ConnPtr conn = std::move(*dialed);
  ServerConnGuard closer(ctx, conn);

  auto f = std::make_shared<Flow>();
  f->link = link;
  f->policy = policy_ ? policy_->ForLevel(0) : features::policy::SessionDefault();
  f->timer = common::session::CancelOnIdle(ctx, f->policy.Timeouts.ConnectionIdle);
  closer.set_timer(f->timer);
  if (udp && !uot_version_) {
    auto s = UdpSession::New(method_);
    if (!s) co_return s.error();
    std::shared_ptr<UdpSession> session = std::move(*s);
    // Both lambdas hold the session, so its packet counter and replay state live as long as either
    // packet side does.
    auto seal = [session](const common::net::Destination& d, std::span<const uint8_t> p) { return session->Encode(d, p); };
    auto open = [session](buf::Buffer& b) { return session->Decode(b); };
    f->up = std::make_shared<DatagramPacketWriter>(conn, seal, target, lctx, kPackage);
    f->down = std::make_shared<DatagramPacketReader>(conn, open, lctx, kPackage);
  } else {
    auto tcp = std::make_shared<TcpSession>();
    tcp->method = method_;
    f->buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    // For UDP over TCP the stream header names the UoT marker for the version instead of the real
    // target; the real target is handed to UotWriter.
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

  // Each task holds the Flow, which keeps the writers, readers and timer alive until both
  // directions have ended.
  common::task::Task request = [f] { return Upload(f); };

  common::task::Task response = [f] { return Download(f); };

  co_return co_await RunSession(ctx, link, std::move(request), std::move(response), kPackage);
}

}  // namespace vexlo::proxy::shadowsocks_2022
