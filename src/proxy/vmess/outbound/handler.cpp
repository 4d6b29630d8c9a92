/*
 * Carries one proxied connection through a VMess server. Process dials the server, fills in the
 * request header from the target and the account's security, draws fresh session keys and then
 * runs two tasks over one shared Session. RequestTask sends the sealed header and the request
 * body, and ResponseTask checks the response header and relays the reply body to the link; both
 * use the same header and keys. In cone mode, UDP to ports other than 53 and 443 is rewritten into
 * a Mux request carried as XUDP before the tasks are created, so both tasks see the rewritten
 * header.
 */
#include "proxy/vmess/outbound/handler.h"

#include <chrono>

#include "common/buf/buffered_reader.h"
#include "common/buf/buffered_writer.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/logging.h"
#include "common/platform/env_settings.h"
#include "common/session/connection_context.h"
#include "common/session/idle_timer.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "common/xudp/xudp.h"
#include "core/instance.h"
#include "proxy/vmess/encoding.h"
#include "proxy/outbound_session.h"
#include "proxy/server_conn_guard.h"

namespace vexlo::proxy::vmess::outbound {

namespace {

constexpr std::string_view kPackage = "proxy/vmess/outbound";
constexpr std::string_view kMuxMarker = "v1.mux.cool";
constexpr common::net::Port kXudpPort = 666;
// How long the request task waits for the first payload so it can go out with the header.
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);

namespace buf = common::buf;
using common::protocol::RequestCommand;
using common::protocol::SecurityType;
using ConnPtr = std::shared_ptr<common::net::Conn>;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// Everything one carried connection's two tasks share.
struct Session : RelaySession {
  common::protocol::RequestHeader header;
  std::shared_ptr<const MemoryAccount> account;
  // Filled by NewClientSession; the response task's header read also spends its drain_left.
  ClientSession keys;
  // When set, both tasks wrap their body in XUDP packet framing.
  bool xudp = false;
  common::mux::GlobalID global_id{};
};

asio::awaitable<Status> RequestTask(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.DownlinkOnly};
  auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(s->conn));
  // Wall-clock seconds, placed in the header's auth ID.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto head = EncodeRequestHeader(s->keys, s->header, *s->account, now);
  Status st = head ? Status{} : head.error();
  // The header goes into the still-buffering writer, so it can leave together with the first
  // payload.
  if (head) st = (co_await bw->Write(*head)).err;
  if (st) co_return err("failed to encode request").Base(st).AtWarning();
  auto body = EncodeRequestBody(s->keys, s->header, bw);
  if (!body) co_return err("failed to start encoding").Base(body.error());
  std::shared_ptr<buf::Writer> w = body->writer;
  // Under XUDP each packet frame carries the target, so the body writer is wrapped with it.
  if (s->xudp) w = std::make_shared<common::xudp::PacketWriter>(w, s->target, s->global_id);

  // The header leaves together with what the client sends first, if that comes soon.
  FirstPayload first = co_await ForwardFirstPayload(s->link.reader, w, kFirstPayloadWait);
  if (first.err) co_return err("failed to write first payload").Base(first.err);
  // Buffering is turned off once the first payload is in, so later writes are not held back.
  if (auto e = co_await bw->SetBuffered(false)) co_return e;
  if (!first.ended) {
    if (auto e = co_await Relay(s->link.reader, w, s->timer)) co_return e;
  }
  // The end marker is written only for chunked bodies, and only when the account does not turn the
  // termination signal off.
  if ((s->header.Option & kOptionChunkStream) && !s->account->NoTerminationSignal)
    if (auto e = co_await body->End()) co_return e;
  co_return Status{};
}

asio::awaitable<Status> ResponseTask(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.UplinkOnly};
  auto br = std::make_shared<buf::BufferedReader>(buf::NewReader(s->conn));
  // A failed header read has already drained the connection, using the budget kept in keys.
  auto response = co_await DecodeResponseHeader(s->keys, br);
  if (!response) co_return err("failed to read header").Base(response.error());
  auto body = DecodeResponseBody(s->keys, s->header, br);
  if (!body) co_return err("failed to start encoding response").Base(body.error());
  std::shared_ptr<buf::Reader> r = *body;
  // The XUDP reader needs a buffered reader, so the body reader is wrapped once more.
  if (s->xudp) r = std::make_shared<common::xudp::PacketReader>(std::make_shared<buf::BufferedReader>(r));
  co_return co_await Relay(r, s->link.writer, s->timer);
}

}  // namespace

Handler::Handler(std::shared_ptr<const MemoryAccount> account, bool cone) : account_(std::move(account)), cone_(cone) {}

Result<std::shared_ptr<Handler>> Handler::New(const common::ValueContext& ctx, const Config& config) {
  if (!config.Receiver) return err("no vnext found");
  const auto& ep = *config.Receiver;
  auto spec_err = [](Error cause) { return err("failed to get server spec").Base(std::move(cause)).AtError(); };
  auto address = ep.address.AsAddress();
  // Ports above 65535 are rejected together with unusable addresses.
  if (!address || ep.port > 65535) return spec_err(err("invalid server address"));
  if (!ep.user || !ep.user->account) return spec_err(Error::New("common/protocol", "Account is missing").AtWarning());
  auto record = common::serial::GetRecord<Account>(*ep.user->account);
  if (!record) return spec_err(record.error());
  auto account = AsAccount(*record);
  if (!account) return spec_err(account.error());
  // Cone mode defaults to true when the context holds no value.
  auto cone = ctx.Value(core::kConeKey);
  // The XUDP base key must be available before a handler is built, and its error is returned
  // without the spec wrapper.
  if (auto key = common::xudp::BaseKey(); !key) return key.error();
  return Ready(ctx, std::make_shared<Handler>(*account, cone ? *cone : true),
               OneUserServer(*address, ep.port, *account, ep.user->email, ep.user->level));
}

asio::awaitable<Status> Handler::Process(SessionContext ctx, buf::Link link, std::shared_ptr<Dialer> dialer) {
  auto named = NamedOutbound(ctx, "vmess", kPackage);
  if (!named) co_return named.error().AtError();
  auto* ob = *named;
  auto s = std::make_shared<Session>();
  s->log = common::session::LogContext(ctx.get());
  s->link = link;
  s->target = ob->Target;
  s->account = account_;

  auto conn = co_await DialServer(ctx, dialer, server_.Destination, 200, kPackage);
  if (!conn) co_return conn.error();
  s->conn = std::move(*conn);
  ob->Conn = s->conn;
  ServerConnGuard closer(ctx, s->conn);

  common::errors::LogInfo(s->log, kPackage, "tunneling request to ", s->target.String(), " via ",
                          server_.Destination.NetAddr());

  auto& h = s->header;
  h.Version = 1;
  h.Command = s->target.network == common::net::Network::UDP ? RequestCommand::UDP : RequestCommand::TCP;
  // A domain target equal to the mux marker turns the request into a Mux command.
  if (s->target.address.IsDomain() && s->target.address.Domain() == kMuxMarker) h.Command = RequestCommand::Mux;
  h.Address = s->target.address;
  h.Port = s->target.port;
  h.User = server_.User;
  h.Option = kOptionChunkStream;
  h.Security = account_->Security;
  const SecurityType sec = h.Security;
  // Masking is turned on only for the two AEADs and NONE; every other type, AUTO and ZERO
  // included, gets none here.
  if (sec == SecurityType::AES128_GCM || sec == SecurityType::CHACHA20_POLY1305 || sec == SecurityType::NONE)
    h.Option |= kOptionChunkMasking;
  // Padding needs masking, so it is added for the two AEADs, and for NONE only when the padding
  // environment setting is on.
  if ((h.Option & kOptionChunkMasking) &&
      (sec == SecurityType::AUTO || sec == SecurityType::AES128_GCM || sec == SecurityType::CHACHA20_POLY1305 ||
       common::platform::EnvSetting("fenk.vmess.padding")))
    h.Option |= kOptionGlobalPadding;
  // ZERO goes out as NONE without chunk stream or masking, which gives a raw body.
  if (sec == SecurityType::ZERO) {
    h.Security = SecurityType::NONE;
    h.Option &= static_cast<uint8_t>(~(kOptionChunkStream | kOptionChunkMasking));
  }
  if (account_->AuthenticatedLengthExperiment) h.Option |= kOptionAuthenticatedLength;

  // Keys are drawn after the options are settled; the drain budget depends only on the account ID.
  s->keys = NewClientSession(BehaviourSeed(account_->ID));
  StartSession(*s, ctx, closer);

  // UDP to ports 53 and 443 stays plain UDP; other UDP in cone mode goes as XUDP inside a Mux
  // request to the marker domain.
  if (h.Command == RequestCommand::UDP && cone_ && h.Port != 53 && h.Port != 443) {
    h.Command = RequestCommand::Mux;
    h.Address = common::net::DomainAddress(std::string(kMuxMarker));
    h.Port = kXudpPort;
    s->xudp = true;
    s->global_id = common::xudp::GetGlobalID(cone_, ctx->inbound.get());
  }
  // A raw body keeps no datagram bounds: plain UDP under "zero" still goes as packet chunks
  // (security none, one chunk per datagram, no masking). XUDP frames carry their own bounds.
  if (h.Command == RequestCommand::UDP && account_->Security == SecurityType::ZERO) h.Option |= kOptionChunkStream;

  // Each task holds its own reference to the session, which keeps it alive while the other task is
  // still running.
  common::task::Task request = [s] { return RequestTask(s); };

  common::task::Task response = [s] { return ResponseTask(s); };

  co_return co_await RunSession(ctx, link, std::move(request), std::move(response), kPackage);
}

}  // namespace vexlo::proxy::vmess::outbound
