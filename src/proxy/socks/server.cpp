/*
 * Serves inbound SOCKS connections: Process labels the session and sends TCP and UDP down separate
 * paths. On TCP, Handshake reads the first bytes and hands anything that is not SOCKS to the
 * embedded HTTP server; otherwise it feeds ServerHandshake until the handshake ends. ProcessTcp
 * then either relays a CONNECT through the dispatcher or holds an ASSOCIATE connection open; in
 * password mode the client address is in the UDP filter while it is held. ProcessUdp decodes SOCKS
 * UDP packets, dispatches them and writes encoded replies back on the same connection.
 */
#include "proxy/socks/server.h"

#include "common/buf/buffered_reader.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/logging.h"
#include "common/log/access.h"
#include "common/log/handler.h"
#include "common/log/message.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/conn_writer.h"
#include "proxy/socks/server_handshake.h"
#include "proxy/socks/udp_packet.h"
#include "transport/internet/udp/dispatcher.h"

namespace vexlo::proxy::socks {

namespace {

constexpr std::string_view kPackage = "proxy/socks";
namespace buf = common::buf;

// The HTTP fallback gets the same user level, but it gets the accounts only in password mode, so
// it asks for credentials exactly when SOCKS does.
std::shared_ptr<const http::ServerConfig> HttpConfigOf(const ServerConfig& c) {
  auto h = std::make_shared<http::ServerConfig>();
  h->user_level = c.user_level;
  if (c.auth_type == AuthType::PASSWORD) h->accounts = c.accounts;
  return h;
}

// Writes an access record at once, used for rejected handshakes; nothing is built when no access
// log wants records.
void LogAccess(const SessionContext& ctx, common::log::AccessStatus status, std::string to, std::string reason) {
  if (!common::log::AccessWanted()) return;
  common::log::AccessMessage m;
  m.from = ctx->inbound->Source.String();
  m.to = std::move(to);
  m.status = status;
  m.reason = std::move(reason);
  if (ctx->inbound->User) m.email = ctx->inbound->User->Email;
  common::log::Record(m);
}

// The access record the dispatcher completes and writes; none when no access log reads it.
void RecordAccepted(const SessionContext& ctx, const common::net::Destination& to) {
  if (!common::log::AccessWanted()) return;
  auto m = std::make_shared<common::log::AccessMessage>();
  m->from = ctx->inbound->Source.String();
  m->to = to.String();
  m->status = common::log::AccessStatus::Accepted;
  if (ctx->inbound->User) m->email = ctx->inbound->User->Email;
  ctx->set(std::move(m));
}

}  // namespace

Server::Server(std::shared_ptr<const ServerConfig> config, std::shared_ptr<features::policy::Manager> policy, bool cone)
    : config_(std::move(config)), policy_(std::move(policy)), cone_(cone) {
  http_ = std::make_shared<http::Server>(HttpConfigOf(*config_), policy_);
  // The filter exists only in password mode; UDP packets are then accepted only from addresses
  // that hold an open ASSOCIATE connection.
  if (config_->auth_type == AuthType::PASSWORD) filter_ = std::make_unique<UDPFilter>();
}

Result<std::shared_ptr<Server>> Server::New(const common::ValueContext& ctx, const ServerConfig& config) {
  // With no cone value in the context, cone mode is on; otherwise the value decides.
  auto cone = ctx.Value(core::kConeKey);
  // The policy manager is null at first; until RequireFeatures supplies it, Handshake uses the
  // session default policy.
  auto s = std::make_shared<Server>(std::make_shared<const ServerConfig>(config), nullptr, !cone || *cone);
  // The callback keeps the server alive through its shared pointer, and set_policy passes the
  // manager on to the HTTP server as well.
  if (auto err = core::RequireFeatures(ctx, [s](std::shared_ptr<features::policy::Manager> pm) { s->set_policy(pm); }))
    return err;
  return s;
}

void Server::set_policy(std::shared_ptr<features::policy::Manager> policy) {
  policy_ = policy;
  http_->set_policy(std::move(policy));
}

std::vector<common::net::Network> Server::Network() const {
  if (config_->udp_enabled) return {common::net::Network::TCP, common::net::Network::UDP};
  return {common::net::Network::TCP};
}

asio::awaitable<Status> Server::Process(SessionContext ctx, common::net::Network network,
                                        std::shared_ptr<transport::internet::stat::Connection> conn,
                                        std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // No frame of its own: the caller awaits the chosen path at once, and an idle connection
  // sits in one frame less.
  if (!ctx->inbound) ctx->inbound = std::make_shared<common::session::Inbound>();
  // Every session gets a fresh user at the configured level; its email is set later from a SOCKS 5
  // username.
  ctx->inbound->Name = "socks";
  ctx->inbound->User = std::make_shared<common::protocol::MemoryUser>();
  ctx->inbound->User->Level = config_->user_level;
  switch (network) {
    case common::net::Network::TCP:
      return ProcessTcp(std::move(ctx), std::move(conn), std::move(dispatcher));
    case common::net::Network::UDP:
      return ProcessUdp(std::move(ctx), std::move(conn), std::move(dispatcher));
    default:
      // Process is not a coroutine, so the error is wrapped in an awaitable by Fail to give it the
      // same return type.
      return Fail(Error::New(kPackage, "unknown network: " + std::string(common::net::NetworkName(network))));
  }
}

asio::awaitable<Status> Server::Fail(Error err) { co_return err; }

asio::awaitable<Status> Server::ProcessTcp(SessionContext ctx, std::shared_ptr<transport::internet::stat::Connection> conn,
                                            std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // The handshake's state lives in its own frame, gone before the long wait of the relay.
  TcpStart start = co_await Handshake(ctx, conn);
  switch (start.kind) {
    case TcpStart::kEnd:
      co_return std::move(start.status);
    case TcpStart::kHttp:
      co_return co_await http_->ProcessWithFirstbyte(std::move(ctx), common::net::Network::TCP, std::move(conn),
                                                     std::move(dispatcher), buf::MultiBuffer(std::move(start.rest)));
    case TcpStart::kAssociate:
      co_return co_await HoldAssociation(std::move(ctx), std::move(conn), std::move(start.rest));
    case TcpStart::kConnect:
      break;
  }
  // Bytes the client sent after its request, already read into `rest`, are replayed ahead of the
  // connection so that early payload is not lost.
  std::shared_ptr<buf::Reader> reader = buf::NewReader(conn);
  if (!start.rest->IsEmpty()) reader = std::make_shared<buf::BufferedReader>(reader, buf::MultiBuffer(std::move(start.rest)));
  // Drops the buffer, which is now empty or handed to the BufferedReader, before the relay's long
  // wait.
  start.rest.reset();
  common::buf::Link link{std::move(reader), std::make_shared<ConnWriter>(std::move(conn))};
  if (Status err = co_await dispatcher->DispatchLink(std::move(ctx), std::move(start.dest), std::move(link)))
    co_return Error::New(kPackage, "failed to dispatch request").Base(err);
  co_return Status{};
}

asio::awaitable<Server::TcpStart> Server::Handshake(SessionContext ctx,
                                                    std::shared_ptr<transport::internet::stat::Connection> conn) {
  TcpStart out;
  auto lctx = common::session::LogContext(ctx.get());
  // Without a policy manager yet, the handshake time-out comes from the session default.
  auto policy = policy_ ? policy_->ForLevel(config_->user_level) : features::policy::SessionDefault();
  // The handshake time-out also bounds the wait for the first byte: a client that connects
  // and stays silent does not hold the connection for ever.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + policy.Timeouts.Handshake);

  auto b = buf::Buffer::New();
  // The first read fills at most one buffer, and its first byte decides the protocol.
  buf::IoResult io = co_await conn->Read(b->tail());
  // A close before any byte is treated as a probe: it is logged, and the result keeps kind kEnd
  // with an empty status, which counts as success.
  if (io.n == 0) {
    if (buf::IsEof(io.err)) {
      common::errors::LogInfo(lctx, kPackage, "Connection closed immediately, likely health check connection");
      co_return out;
    }
    out.status = Error::New(kPackage, "failed to read from connection").Base(io.err);
    co_return out;
  }
  b->commit(static_cast<int32_t>(io.n));
  // If the first byte is neither 4 nor 5, the whole first read is handed to the HTTP server
  // unchanged.
  uint8_t version = b->Byte(0);
  if (version != 0x04 && version != 0x05) {
    common::errors::LogDebug(lctx, kPackage, "Not Socks request, try to parse as HTTP request");
    out.kind = TcpStart::kHttp;
    out.rest = std::move(b);
    co_return out;
  }

  // The gateway supplies the address and port announced in replies, so without it the request
  // cannot be answered.
  if (!ctx->inbound->Gateway.IsValid()) {
    out.status = Error::New(kPackage, "inbound gateway not specified");
    co_return out;
  }
  ServerHandshake hs(config_, ctx->inbound->Gateway, conn->LocalAddr().address);
  // Every handshake failure after this point is logged as rejected and wrapped as a request read
  // error.
  auto reject = [&](Error err) {
    LogAccess(ctx, common::log::AccessStatus::Rejected, "", err.String());
    out.status = Error::New(kPackage, "failed to read request").Base(std::move(err));
    return std::move(out);
  };
  while (true) {
    // Advance gets all bytes not yet consumed and reports how many it used; any partial field
    // stays in `b` and is offered again with the next read.
    auto step = hs.Advance(b->Bytes());
    b->Advance(static_cast<int32_t>(step.consumed));
    if (!step.reply.empty()) {
      // Replies are sent before checking for done or failed, so the client also receives refusals
      // such as the 0x05 0xFF method reply.
      buf::IoResult w = co_await conn->Write(step.reply);
      if (w.err) co_return reject(Error::New(kPackage, "failed to write reply").Base(w.err));
    }
    if (step.kind == ServerHandshake::Step::kDone) break;
    if (step.kind == ServerHandshake::Step::kFailed) co_return reject(step.error);
    // When everything has been consumed, the buffer is reset to its start so the next read can use
    // its full capacity.
    if (b->IsEmpty()) b->Clear();
    // A full buffer whose data begins at offset 0 means one pending field fills it, so this is an
    // overrun. Otherwise the unconsumed bytes move to a fresh buffer to free space at the end.
    if (b->Available() == 0) {
      if (b->start() == 0) co_return reject(hs.Truncated(Error::New(kPackage, "buffer overrun")));
      auto moved = buf::Buffer::New();
      moved->Write(b->Bytes());
      b = std::move(moved);
    }
    io = co_await conn->Read(b->tail());
    // A close or error mid-handshake is reported with text naming the stage where input stopped.
    if (io.n == 0) co_return reject(hs.Truncated(io.err));
    b->commit(static_cast<int32_t>(io.n));
  }

  const auto& request = hs.request();
  if (!hs.username().empty()) ctx->inbound->User->Email = hs.username();
  // The relay runs without a read deadline; only the handshake was bounded.
  conn->SetReadDeadline(std::nullopt);
  out.rest = std::move(b);
  // An ASSOCIATE needs no destination: the TCP connection only keeps the association alive.
  if (request.Command == common::protocol::RequestCommand::UDP) {
    out.kind = TcpStart::kAssociate;
    co_return out;
  }
  out.kind = TcpStart::kConnect;
  out.dest = common::net::TCPDestination(request.Address, request.Port);
  common::errors::LogInfo(lctx, kPackage, "TCP Connect request to ", out.dest.String());
  RecordAccepted(ctx, out.dest);
  co_return out;
}

asio::awaitable<Status> Server::HoldAssociation(SessionContext ctx, std::shared_ptr<transport::internet::stat::Connection> conn,
                                                buf::BufferPtr b) {
  common::net::Address client = ctx->inbound->Source.address;
  // The address is removed again after the loop, however the connection ends.
  if (filter_) filter_->Add(client);
  // The association lasts as long as this connection.
  buf::IoResult r;
  // Anything the client sends here is discarded. The loop ends at the first read error, and an EOF
  // is reported as success.
  do {
    b->Clear();
    r = co_await conn->Read(b->tail());
  } while (!r.err);
  if (filter_) filter_->Remove(client);
  co_return buf::IsEof(r.err) ? Status{} : r.err;
}

asio::awaitable<Status> Server::ProcessUdp(SessionContext ctx, std::shared_ptr<transport::internet::stat::Connection> conn,
                                            std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  auto lctx = common::session::LogContext(ctx.get());
  const auto& source = ctx->inbound->Source;
  // A packet from an address with no open association is dropped quietly, with success.
  if (filter_ && !filter_->Check(source.address)) {
    common::errors::LogDebug(lctx, kPackage, "Unauthorized UDP access from ", source.String());
    co_return Status{};
  }
  // Each reply is encoded with its source as the packet address and written to the client; the
  // write result is ignored.
  auto udp = std::make_shared<transport::internet::udp::Dispatcher>(
      dispatcher, [conn, lctx](buf::BufferPtr payload, common::net::Destination from) -> asio::awaitable<void> {
        common::errors::LogDebug(lctx, kPackage, "writing back UDP response with ", payload->Len(), " bytes");
        auto packet = EncodeUDPPacket(from, payload->Bytes());
        if (!packet) {
          common::errors::LogWarningInner(lctx, kPackage, packet.error(), "failed to write UDP response");
          co_return;
        }
        (void)co_await conn->Write((*packet)->Bytes());
      });
  common::errors::LogInfo(lctx, kPackage, "client UDP connection from ", source.String());

  auto reader = buf::NewReader(conn);
  std::optional<common::net::Destination> first;
  while (true) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    while (r.mb.size() > 0) {
      auto b = r.mb.pop_front();
      auto req = DecodeUDPPacket(b->Bytes());
      if (!req) {
        common::errors::LogInfoInner(lctx, kPackage, req.error(), "failed to parse UDP request");
        continue;
      }
      // Strips the SOCKS UDP header; a packet with no payload left is skipped.
      b->Advance(static_cast<int32_t>(req->header_length));
      if (b->IsEmpty()) continue;
      common::errors::LogDebug(lctx, kPackage, "send packet to ", req->destination.String(), " with ", b->Len(), " bytes");
      RecordAccepted(ctx, req->destination);
      b->UDP = req->destination;
      if (!first) first = req->destination;
      common::net::Destination route = req->destination;
      // In cone mode every packet is routed as if sent to the first destination, so one link
      // serves the client. The packet's own destination still travels in b->UDP.
      if (cone_) route = *first;
      co_await udp->Dispatch(ctx, route, std::move(b));
    }
    // Buffers read before an error are dispatched first. The error, EOF included, then ends the
    // session after the UDP dispatcher's link is removed.
    if (r.err) {
      udp->RemoveRay();
      co_return r.err;
    }
  }
}

}  // namespace vexlo::proxy::socks
