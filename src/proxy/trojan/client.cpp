/*
 * The Trojan outbound. New checks the configured server and turns its account record into the
 * in-memory account. Process dials the server, fills a Session and runs two coroutines on it.
 * RequestTask sends the request header with the client's first payload, then relays the rest to
 * the server. ResponseTask relays the server's bytes back to the client. For UDP targets, both
 * directions also go through per-datagram packet framing.
 */
#include "proxy/trojan/client.h"

#include "common/buf/buffered_writer.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/logging.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"

namespace vexlo::proxy::trojan {

namespace {

constexpr std::string_view kPackage = "proxy/trojan";
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);
namespace buf = common::buf;
using common::net::Network;
using ConnPtr = std::shared_ptr<common::net::Conn>;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

struct Session : RelaySession {
  std::shared_ptr<const MemoryAccount> account;
};

asio::awaitable<Status> RequestTask(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.DownlinkOnly};
  auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(s->conn));
  // ConnWriter prepends the request header. For UDP, PacketWriter frames each datagram before it
  // reaches ConnWriter, so the header still comes ahead of the first packet.
  auto cw = std::make_shared<ConnWriter>(bw, s->target, s->account);
  std::shared_ptr<buf::Writer> body = cw;
  if (s->target.network == Network::UDP) body = std::make_shared<PacketWriter>(cw, s->target, s->log);

  // What the client sends within 100 ms leaves in one record with the header: the server
  // takes the header from its first read only.
  FirstPayload first = co_await ForwardFirstPayload(s->link.reader, body, kFirstPayloadWait);
  if (first.err) co_return err("failed to write A request payload").Base(first.err).AtWarning();
  // Turning buffering off flushes what was collected, header included.
  if (auto e = co_await bw->SetBuffered(false)) co_return err("failed to flush payload").Base(e).AtWarning();
  // If nothing arrived within the wait, this empty write makes ConnWriter send the header alone;
  // once the header has gone, it writes nothing.
  if (auto e = co_await cw->WriteMultiBuffer({})) co_return e.AtWarning();
  // The client's stream ended during the first payload, so there is nothing left to relay.
  if (first.ended) co_return Status{};
  if (auto e = co_await Relay(s->link.reader, body, s->timer))
    co_return err("failed to transfer request payload").Base(e).AtInfo();
  co_return Status{};
}

asio::awaitable<Status> ResponseTask(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.UplinkOnly};
  std::shared_ptr<buf::Reader> body = buf::NewReader(s->conn);
  if (s->target.network == Network::UDP)
    body = std::make_shared<PacketReader>(std::make_shared<buf::BufferedReader>(body), s->log);
  co_return co_await Relay(body, s->link.writer, s->timer);
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const common::ValueContext& ctx, const ClientConfig& config) {
  if (!config.server) return err("no target server found");
  const auto& ep = *config.server;
  auto spec_err = [](Error cause) { return err("failed to get server spec").Base(std::move(cause)).AtError(); };
  auto address = ep.address.AsAddress();
  // The server needs a usable address and a port from 1 to 65535.
  if (!address || ep.port == 0 || ep.port > 65535) return spec_err(err("invalid server address or port"));
  trojan::Account record;
  // Without a user or an account record, the default-constructed record is turned into the
  // account.
  if (ep.user && ep.user->account) {
    auto r = common::serial::GetRecord<Account>(*ep.user->account);
    if (!r) return spec_err(r.error());
    record = std::move(*r);
  }
  auto c = std::make_shared<Client>();
  c->account_ = AsAccount(record);
  return Ready(ctx, c,
               OneUserServer(*address, ep.port, c->account_, ep.user ? ep.user->email : std::string(),
                             ep.user ? ep.user->level : 0));
}

asio::awaitable<Status> Client::Process(SessionContext ctx, buf::Link link, std::shared_ptr<Dialer> dialer) {
  auto ob = NamedOutbound(ctx, "trojan", kPackage);
  if (!ob) co_return ob.error();
  dialer->SetOutboundGateway(ctx, **ob);
  const common::net::Destination target = (*ob)->Target;

  auto conn = co_await DialServer(ctx, dialer, server_.Destination, 100, kPackage);
  if (!conn) co_return conn.error();
  // The guard holds the dialed connection for the rest of the session.
  ServerConnGuard closer(ctx, *conn);
  auto s = std::make_shared<Session>();
  s->log = common::session::LogContext(ctx.get());
  common::errors::LogInfo(s->log, kPackage, "tunneling request to ", target.String(), " via ",
                          server_.Destination.NetAddr());
  s->link = link;
  s->conn = std::move(*conn);
  s->target = target;
  s->account = account_;
  StartSession(*s, ctx, closer);
  // Both tasks share one Session, which the captured shared pointer keeps alive while RunSession
  // runs them.
  common::task::Task request = [s] { return RequestTask(s); };
  common::task::Task response = [s] { return ResponseTask(s); };
  co_return co_await RunSession(ctx, link, std::move(request), std::move(response), kPackage);
}

}  // namespace vexlo::proxy::trojan
