/*
 * Carries one connection to a Shadowsocks server, over TCP or UDP depending on the target's
 * network. New checks the configured server, derives the account and hands the one-user server
 * spec to Ready. Process resolves the session's outbound entry, dials the server, ties the
 * connection to the session with a guard and fills a Session that the request and response tasks
 * share through a shared pointer. The TCP tasks write or read the salt and chunk-framed stream,
 * while the UDP tasks seal and open one datagram per packet; RunSession runs either pair.
 */
#include "proxy/shadowsocks/client.h"

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/logging.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "proxy/datagram_packets.h"

namespace vexlo::proxy::shadowsocks {

namespace {

constexpr std::string_view kPackage = "proxy/shadowsocks";
// Only this long is spent waiting for the client's first payload, so that it can share one write
// with the salt and header.
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);
namespace buf = common::buf;
using common::net::Network;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// Everything one carried connection's two tasks share.
struct Session : RelaySession {
  std::shared_ptr<const MemoryAccount> account;
};

asio::awaitable<Status> TcpRequest(std::shared_ptr<Session> s) {
  // When the request side leaves, on success or failure, the idle timer switches to the
  // DownlinkOnly time-out.
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.DownlinkOnly};
  auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(s->conn));
  auto w = co_await WriteTCPRequest(s->account, s->target, bw);
  if (!w) co_return err("failed to write request").Base(w.error());
  FirstPayload first = co_await ForwardFirstPayload(s->link.reader, *w, kFirstPayloadWait);
  if (first.err) co_return err("failed to write A request payload").Base(first.err).AtWarning();
  // Turning buffering off flushes the salt, the header chunk and any first payload in one write;
  // it runs even when nothing came, so the header is not held back.
  if (auto e = co_await bw->SetBuffered(false)) co_return e;
  // The client closed its side with the first read, so there is nothing left to relay.
  if (first.ended) co_return Status{};
  co_return co_await Relay(s->link.reader, *w, s->timer);
}

asio::awaitable<Status> TcpResponse(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.UplinkOnly};
  auto br = std::make_shared<buf::BufferedReader>(buf::NewReader(s->conn));
  auto r = co_await ReadTCPResponse(s->account, br);
  // Passed on unwrapped, so a server that hangs up before its salt surfaces as the unexpected end
  // from ReadTCPResponse.
  if (!r) co_return r.error();
  co_return co_await Relay(*r, s->link.writer, s->timer);
}

asio::awaitable<Status> UdpRequest(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.DownlinkOnly};
  auto seal = [account = s->account](const common::net::Destination& d, std::span<const uint8_t> p) {
    return EncodeUDPPacket(*account, d, p);
  };
  auto w = std::make_shared<DatagramPacketWriter>(s->conn, seal, s->target, s->log, kPackage);
  if (auto e = co_await Relay(s->link.reader, w, s->timer)) co_return err("failed to transport all UDP request").Base(e);
  co_return Status{};
}

asio::awaitable<Status> UdpResponse(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.UplinkOnly};
  auto open = [account = s->account](buf::Buffer& b) { return DecodeUDPPacket(*account, b); };
  auto r = std::make_shared<DatagramPacketReader>(s->conn, open, s->log, kPackage);
  if (auto e = co_await Relay(r, s->link.writer, s->timer)) co_return err("failed to transport all UDP response").Base(e);
  co_return Status{};
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const common::ValueContext& ctx, const ClientConfig& config) {
  if (!config.has_server) return err("no target server found");
  const ServerEndpoint& s = config.server;
  auto addr = s.address.AsAddress();
  // The port must lie in 1..65535 and the address must convert to an address value.
  if (!addr || s.port == 0 || s.port > 65535)
    return err("failed to get server spec").Base(err("invalid server address or port"));
  auto account = AsAccount(s.account);
  if (!account) return err("failed to get server spec").Base(account.error());
  auto c = std::make_shared<Client>();
  c->account_ = *account;
  // Ready stores the server spec and fails unless a policy manager is set.
  return Ready(ctx, c, OneUserServer(*addr, s.port, *account, s.email, s.level));
}

asio::awaitable<Status> Client::Process(SessionContext ctx, buf::Link link, std::shared_ptr<Dialer> dialer) {
  auto ob = NamedOutbound(ctx, "shadowsocks", kPackage);
  if (!ob) co_return ob.error();
  dialer->SetOutboundGateway(ctx, **ob);
  const common::net::Destination target = (*ob)->Target;

  common::net::Destination dest = server_.Destination;
  // The dial uses the target's network: a UDP target reaches the server over UDP.
  dest.network = target.network;
  // A step of 100 gives pauses of 0, 100, 200, 300 and 400 ms between the five attempts.
  auto dialed = co_await DialServer(ctx, dialer, dest, 100, kPackage);
  if (!dialed) co_return dialed.error();
  std::shared_ptr<common::net::Conn> conn = std::move(*dialed);
  // Destroyed when Process returns, after RunSession has finished, so the connection stays open
  // for both tasks.
  ServerConnGuard closer(ctx, conn);
  const bool tcp = target.network == Network::TCP;
  auto lctx = common::session::LogContext(ctx.get());
  common::errors::LogInfo(lctx, kPackage, "tunneling request to ", target.String(), " via ", tcp ? "TCP" : "UDP", ":",
                          server_.Destination.NetAddr());

  auto s = std::make_shared<Session>();
  s->link = link;
  s->conn = std::move(conn);
  s->account = account_;
  s->target = target;
  s->log = lctx;
  // Must come before the tasks start, because each task's TimeoutOnExit reads s->timer.
  StartSession(*s, ctx, closer);
  if (tcp) {
    common::task::Task request = [s] { return TcpRequest(s); };
    common::task::Task response = [s] { return TcpResponse(s); };
    co_return co_await RunSession(ctx, link, std::move(request), std::move(response), kPackage);
  }
  common::task::Task request = [s] { return UdpRequest(s); };
  common::task::Task response = [s] { return UdpResponse(s); };
  co_return co_await RunSession(ctx, link, std::move(request), std::move(response), kPackage);
}

}  // namespace vexlo::proxy::shadowsocks
