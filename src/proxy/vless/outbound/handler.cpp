/*
 * Runs the VLESS outbound for each carried connection. Process settles the request header and the
 * flow, gets a server connection either from a per-thread pool of pre-dialled connections
 * (TakePreconnection, fed by preconnect tasks) or by dialling, and then runs RequestTask and
 * ResponseTask over one shared Session. RequestTask sends the header, together with the first
 * payload if it arrives in time, and relays the uplink through the UDP framing, Vision and XUDP
 * writers that apply. ResponseTask checks the response header and relays the downlink through the
 * matching readers. Close marks the pools closed and, on their own executors, cancels and closes
 * their channels.
 */
#include "proxy/vless/outbound/handler.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/buffered_reader.h"
#include "common/buf/buffered_writer.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/crypto/rand.h"
#include "common/errors/logging.h"
#include "common/net/socket_conn.h"
#include "common/session/connection_context.h"
#include "common/session/idle_timer.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "common/xudp/xudp.h"
#include "core/instance.h"
#include "proxy/vless/encoding/encoding.h"
#include "proxy/vless/vision_io.h"
#include "proxy/outbound_session.h"
#include "proxy/server_conn_guard.h"

namespace vexlo::proxy::vless::outbound {

namespace {

constexpr std::string_view kPackage = "proxy/vless/outbound";
constexpr std::string_view kMuxMarker = "v1.mux.cool";
constexpr std::string_view kReverseMarker = "v1.rvs.cool";
constexpr common::net::Port kXudpPort = 666;
// This is how long the first read waits for client data to send along with the header.
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(500);
// A pooled connection past this age is closed when it is taken, and the taker waits for another.
// The deadline is fixed when the hand-over starts, so time spent waiting for a taker counts
// against it.
constexpr auto kPreConnLifetime = std::chrono::seconds(120);
// This is the pause after each successful hand-over, and also the first step of the backoff after
// a failed dial.
constexpr auto kPreConnPause = std::chrono::milliseconds(200);
constexpr auto kPreConnMaxBackoff = std::chrono::seconds(10);

namespace buf = common::buf;
using common::protocol::RequestCommand;
using ConnPtr = std::shared_ptr<common::net::Conn>;
using Clock = std::chrono::steady_clock;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// A marker matches only when the address is a domain and the name is exactly equal.
bool IsDomain(const common::net::Address& a, std::string_view name) { return a.IsDomain() && a.Domain() == name; }

// Everything one carried connection's two tasks share.
struct Session : RelaySession {
  SessionContext ctx;
  common::protocol::RequestHeader header;
  encoding::Addons addons;
  bool xudp = false;
  // Set only for XUDP sessions, from GetGlobalID.
  common::mux::GlobalID global_id{};
  // The Vision flow: its traffic state and padding parameters.
  std::shared_ptr<TrafficState> vision;
  // Filled only when the flow is Vision; otherwise it keeps its default.
  Testseed seed;
};

// The flow's debug messages go to the connection's log, formatted only when wanted.
VisionTrace Tracer(const common::ValueContext& log) {
  // Returning nullptr when debug logging is off means the flow code never builds its trace
  // strings.
  if (!common::log::Wanted(common::log::Severity::Debug)) return nullptr;
  return [log](std::string_view msg) { common::errors::LogDebug(log, "proxy", msg); };
}

asio::awaitable<Status> RequestTask(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.DownlinkOnly};
  // The writer holds what it is given, so the header can wait for the first payload;
  // SetBuffered(false) below ends that holding.
  auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(s->conn));
  auto head = buf::Buffer::New();
  Status st = encoding::EncodeRequestHeader(*head, s->header, s->addons);
  // The write runs only if encoding succeeded, and a failure in either step is reported as the
  // same warning.
  if (!st) st = (co_await bw->Write(head->Bytes())).err;
  if (st) co_return err("failed to encode request header").Base(st).AtWarning();
  head.reset();

  std::shared_ptr<buf::Writer> body = bw;
  std::shared_ptr<VisionWriter> vision;
  // By this point Process has switched XUDP sessions to the Mux command, so UDP here means plain
  // length-framed datagrams.
  if (s->header.Command == RequestCommand::UDP) {
    body = std::make_shared<encoding::MultiLengthPacketWriter>(body);
  } else if (s->vision) {
    // A packet session keeps away from the record layer: it never switches.
    vision = std::make_shared<VisionWriter>(body, s->vision, false, s->xudp ? nullptr : s->conn, s->seed, Tracer(s->log));
    body = vision;
  }
  // XUDP is the outermost layer, so with Vision its packets are padded by the Vision writer
  // beneath it.
  if (s->xudp) body = std::make_shared<common::xudp::PacketWriter>(body, s->target, s->global_id);

  // The header leaves together with whatever the client sends first.
  FirstPayload first = co_await ForwardFirstPayload(s->link.reader, body, kFirstPayloadWait);
  if (first.err) co_return first.err;
  // Without a timed reader nothing is held back, and the case is only logged.
  if (!first.timed) {
    common::errors::LogDebug(s->log, kPackage,
                             "Reader is not timeout reader, will send out vless header separately from first payload");
  } else if (first.timed_out && vision && !first.data) {
    common::errors::LogInfo(s->log, kPackage, "Insert padding with empty content to camouflage VLESS header ", 0);
    if (auto w = co_await vision->WritePadding()) co_return w;
  }
  // A failure here is the first real write to the server failing, so it is reported as a warning.
  if (auto f = co_await bw->SetBuffered(false)) co_return err("failed to write A request payload").Base(f).AtWarning();

  // If the client's stream already ended during the first read, there is nothing more to copy.
  if (!first.ended) {
    if (vision) {
      buf::CopyStatus copied = co_await MirtWrite(s->link.reader, body, vision, s->conn, s->timer, Tracer(s->log));
      if (copied) co_return err("failed to transfer request payload").Base(copied.err);
    } else if (auto e = co_await Relay(s->link.reader, body, s->timer)) {
      co_return err("failed to transfer request payload").Base(e);
    }
  }
  // The client has finished sending: let the server see the end of the stream.
  // Once the flow writes beneath the outer TLS, that socket is the one to half-close.
  if (s->header.Command == RequestCommand::TCP) {
    auto target = vision && vision->direct() ? UnwrapRawConn(s->conn) : s->conn;
    // Only socket connections are half-closed; other connection kinds are left as they are, and
    // the shutdown result is ignored.
    if (auto* sock = dynamic_cast<common::net::SocketConn*>(target->AsSysConn())) (void)sock->ShutdownWrite();
  }
  co_return Status{};
}

asio::awaitable<Status> ResponseTask(std::shared_ptr<Session> s) {
  TimeoutOnExit on_exit{s->timer, s->policy.Timeouts.UplinkOnly};
  // Vision reads record by record (its reader says so too, but the header comes first).
  if (s->vision)
    if (auto* layer = UnwrapRecordLayer(s->conn.get())) layer->set_read_ahead(false);
  auto br = std::make_shared<buf::BufferedReader>(buf::NewReader(s->conn));
  // The version must match the request's version; the addons that come back are not used on this
  // side.
  auto response = co_await encoding::DecodeResponseHeader(br, s->header);
  if (!response) co_return err("failed to decode response header").Base(response.error());

  std::shared_ptr<buf::Reader> body = br;
  // Only sessions that are still UDP use this reader; XUDP sessions carry the Mux command by now.
  if (s->header.Command == RequestCommand::UDP) body = std::make_shared<encoding::LengthPacketReader>(br);
  if (s->vision) {
    // Vision UDP is always turned into XUDP in Process, so the length reader above is never built
    // on this path.
    auto vision = std::make_shared<VisionReader>(br, s->vision, false, s->xudp ? nullptr : s->conn, Tracer(s->log));
    Status e;
    if (s->xudp) {
      // XUDP packets are parsed from the unpadded stream, through a buffered reader layered over
      // the Vision reader.
      auto packets = std::make_shared<common::xudp::PacketReader>(std::make_shared<buf::BufferedReader>(vision));
      e = co_await Relay(packets, s->link.writer, s->timer);
    } else {
      // The inbound's client connection is passed to MirtRead when there is one, and null
      // otherwise.
      auto client = s->ctx->inbound ? s->ctx->inbound->Conn : nullptr;
      e = co_await MirtRead(vision, s->link.writer, s->timer, client);
    }
    if (e) co_return err("failed to transfer response payload").Base(e);
    co_return Status{};
  }
  // XUDP without Vision reads its packets straight from the buffered reader.
  if (s->xudp) body = std::make_shared<common::xudp::PacketReader>(br);
  if (auto e = co_await Relay(body, s->link.writer, s->timer)) co_return err("failed to transfer response payload").Base(e);
  co_return Status{};
}

}  // namespace

// Connections dialled ahead of demand. The channel has no room: each task holds its connection
// until a Process takes it, so at most `testpre` are ready at once.
struct Handler::PreConns {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, ConnPtr, Clock::time_point)>;
  explicit PreConns(asio::any_io_executor ex) : ch(ex, 0) {}
  Channel ch;
  // Close sets this under pre_mu_, while the tasks read it without the lock, which is why it is
  // atomic.
  std::atomic<bool> closed{false};
};

namespace {

// as_tuple absorbs the timer's error, so cancelling the wait simply ends the pause early.
asio::awaitable<void> pause(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// One pre-connection task: dial, hand over, pause, again. A failed dial backs off (200 ms
// doubling up to 10 s) instead of hammering a server that is down.
asio::awaitable<void> preconnect(std::shared_ptr<Handler::PreConns> pre, std::shared_ptr<Dialer> dialer,
                                 common::net::Destination dest, common::ValueContext engine) {
  auto ex = co_await asio::this_coro::executor;
  auto ctx = common::session::ConnectionContext::make(ex);
  ctx->engine = engine;
  // An ID of zero is drawn again, so the pre-connection context never carries ID 0.
  uint32_t id = 0;
  while (id == 0) id = static_cast<uint32_t>(common::crypto::RandBetween(0, int64_t{1} << 32));
  ctx->id = id;
  auto ob = std::make_shared<common::session::Outbound>();
  ob->Target = dest;
  ctx->outbounds.push_back(std::move(ob));
  auto log = common::session::LogContext(ctx.get());
  std::chrono::milliseconds backoff{0};
  while (!pre->closed.load()) {
    auto c = co_await dialer->Dial(ctx, dest);
    if (!c) {
      common::errors::LogWarningInner(log, kPackage, c.error(), "pre-connect failed");
      // Successive failures wait 200, 400, 800, 1600, 3200 and 6400 ms, and then 10 s after every
      // later failure.
      backoff = std::min<std::chrono::milliseconds>(backoff == backoff.zero() ? kPreConnPause : backoff * 2,
                                                    kPreConnMaxBackoff);
      co_await pause(backoff);
      continue;
    }
    // A successful dial resets the backoff, so the next failure starts again at 200 ms.
    backoff = backoff.zero();
    ConnPtr conn = std::move(*c);
    // Checked again after the dial, which may have taken a while, so a handler closed in the
    // meantime gets no new connection.
    if (pre->closed.load()) {
      (void)conn->Close();
      co_return;
    }
    // This suspends until a TakePreconnection on the same executor receives the connection, or
    // until Close cancels the hand-over.
    auto sent = co_await pre->ch.async_send(asio::error_code{}, conn, Clock::now() + kPreConnLifetime,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(sent)) {  // the handler closed
      (void)conn->Close();
      co_return;
    }
    co_await pause(kPreConnPause);
  }
}

}  // namespace

Handler::Handler(std::shared_ptr<const MemoryAccount> account, bool cone) : account_(std::move(account)), cone_(cone) {}

Handler::Handler(common::protocol::ServerSpec server, std::shared_ptr<const MemoryAccount> account, bool cone)
    : Handler(std::move(account), cone) {
  server_ = std::move(server);
}

// Destruction runs Close, which ends the pools' tasks and their hand-overs.
Handler::~Handler() { (void)Close(); }

Result<std::shared_ptr<Handler>> Handler::New(const common::ValueContext& ctx, const Config& config) {
  // Every failure below is returned before any Handler has been built.
  if (!config.vnext) return err("no vnext found");
  const auto& ep = *config.vnext;
  auto spec_err = [](Error cause) { return err("failed to get server spec").Base(std::move(cause)).AtError(); };
  auto address = ep.address.AsAddress();
  // A port above 65535 is reported as an invalid server address.
  if (!address || ep.port > 65535) return spec_err(err("invalid server address"));
  if (!ep.user || !ep.user->account) return spec_err(Error::New("common/protocol", "Account is missing").AtWarning());
  auto record = common::serial::GetRecord<Account>(*ep.user->account);
  if (!record) return spec_err(record.error());
  auto account = AsAccount(*record);
  if (!account) return spec_err(account.error());
  // An empty setting or "none" is accepted; any other encryption value stops the start.
  if (!(*account)->encryption.empty() && (*account)->encryption != "none")
    return err("failed to use encryption").Base(err("VLESS encryption is not supported by this build")).AtError();
  if ((*account)->reverse) return err("VLESS reverse is not supported by this build").AtError();
  // If the context carries no cone value, full cone defaults to true.
  auto cone = ctx.Value(core::kConeKey);
  // The global-ID key is checked now, so that a bad setting stops the start.
  if (auto key = common::xudp::BaseKey(); !key) return key.error();
  return Ready(ctx, std::make_shared<Handler>(*account, cone ? *cone : true),
               OneUserServer(*address, ep.port, *account, ep.user->email, ep.user->level));
}

Status Handler::Close() {
  // closed_ is set under the same lock that TakePreconnection checks, so no pool can be added
  // after this point.
  std::lock_guard lock(pre_mu_);
  closed_ = true;
  for (auto& pre : pre_) {
    pre->closed = true;
    // On the tasks' own thread: a task checks `closed` and starts its hand-over in one go, so
    // none can slip in between. Cancelling first completes the waiting hand-overs (whose tasks
    // then close their connections) or the waiting takers; closing fails all later ones.
    asio::post(pre->ch.get_executor(), [pre] {
      pre->ch.cancel();
      pre->ch.close();
    });
  }
  // The result is always success; the pools stay in pre_ and are only marked closed.
  return {};
}

asio::awaitable<Result<ConnPtr>> Handler::TakePreconnection(SessionContext ctx, std::shared_ptr<Dialer> dialer) {
  std::shared_ptr<PreConns> pre;
  {
    std::lock_guard lock(pre_mu_);
    // A closed handler refuses at once, before creating or waiting on any pool.
    if (closed_) co_return err("closed handler").AtWarning();
    auto ex = ctx->executor();
    // Pools are matched by executor, so a connection is always taken on the thread whose io
    // context dialled it.
    for (auto& p : pre_)
      if (p->ch.get_executor() == ex) pre = p;
    if (!pre) {
      pre = std::make_shared<PreConns>(ex);
      pre_.push_back(pre);
      // The testpre tasks keep this call's dialer and the server destination for their whole life.
      for (uint32_t i = 0; i < account_->testpre; ++i)
        asio::co_spawn(ex, preconnect(pre, dialer, server_.Destination, ctx->engine), asio::detached);
    }
  }
  // Cancelling the connection stops the wait.
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The hook turns a cancel of the connection into a terminal cancellation of the pending receive.
  auto hook = ctx->OnCancel([signal] { signal->emit(asio::cancellation_type::terminal); });
  ConnPtr conn;
  Error failure;
  for (;;) {
    if (ctx->cancelled()) {  // before the hook could reach a wait
      failure = common::session::ConnectionContext::CanceledError();
      break;
    }
    auto got = co_await pre->ch.async_receive(
        asio::bind_cancellation_slot(signal->slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    // An error here comes either from cancellation or from a closed channel, and the context's
    // state tells which one it was.
    if (std::get<0>(got)) {
      failure = ctx->cancelled() ? common::session::ConnectionContext::CanceledError() : err("closed handler").AtWarning();
      break;
    }
    // A connection whose deadline has passed is closed, and the loop waits for the next one.
    if (std::get<2>(got) > Clock::now()) {
      conn = std::move(std::get<1>(got));
      break;
    }
    (void)std::get<1>(got)->Close();
  }
  // The hook is removed on every path before the result is returned.
  ctx->RemoveHook(hook);
  if (failure) co_return failure;
  co_return conn;
}

asio::awaitable<Result<ConnPtr>> Handler::connect(SessionContext ctx, std::shared_ptr<Dialer> dialer) {
  // Pre-connections are used only when testpre is above zero and reverse is off; otherwise each
  // Process dials on its own.
  if (account_->testpre > 0 && !account_->reverse) co_return co_await TakePreconnection(ctx, dialer);
  co_return co_await DialServer(ctx, dialer, server_.Destination, 200, kPackage);
}

asio::awaitable<Status> Handler::Process(SessionContext ctx, buf::Link link, std::shared_ptr<Dialer> dialer) {
  auto* ob = ctx->outbound();
  // The reverse marker is let through even when the target is otherwise not valid.
  if (!ob || (!ob->Target.IsValid() && !IsDomain(ob->Target.address, kReverseMarker)))
    co_return err("target not specified").AtError();
  ob->Name = "vless";
  auto s = std::make_shared<Session>();
  s->ctx = ctx;
  s->log = common::session::LogContext(ctx.get());
  s->link = link;
  s->target = ob->Target;

  // The request header and the flow are settled before dialling: what is refused costs no
  // connection to the server.
  auto& h = s->header;
  h.Version = encoding::kVersion;
  // The command starts from the target's network, and the marker domains below override it.
  h.Command = s->target.network == common::net::Network::UDP ? RequestCommand::UDP : RequestCommand::TCP;
  if (IsDomain(s->target.address, kMuxMarker)) {
    h.Command = RequestCommand::Mux;
  } else if (IsDomain(s->target.address, kReverseMarker)) {
    // A reverse target must have the Unknown network; any other network is refused.
    if (s->target.network != common::net::Network::Unknown) co_return err("nice try baby").AtError();
    h.Command = RequestCommand::Rvs;
  }
  h.Address = s->target.address;
  h.Port = s->target.port;
  h.User = server_.User;
  // The UDP/443 variant is sent on the wire as plain Vision and only changes the check below.
  s->addons.flow = account_->flow == kFlowVisionUDP443 ? std::string(kFlowVision) : account_->flow;
  bool vision = s->addons.flow == kFlowVision;
  // Vision refuses UDP to port 443 unless the account chose the UDP/443 variant, and this happens
  // before any dial.
  if (vision && h.Command == RequestCommand::UDP && h.Port == 443 && account_->flow != kFlowVisionUDP443)
    co_return err("MIRT rejected UDP/443 traffic").AtInfo();

  auto conn = co_await connect(ctx, dialer);
  if (!conn) co_return conn.error();
  s->conn = std::move(*conn);
  ob->Conn = s->conn;
  ServerConnGuard closer(ctx, s->conn);

  common::errors::LogInfo(s->log, kPackage, "tunneling request to ", s->target.String(), " via ",
                          server_.Destination.NetAddr());

  // Non-UDP Vision needs a record layer directly under the connection; this is checked after
  // dialling but before any byte is sent.
  if (vision && h.Command != RequestCommand::UDP) {
    auto* layer = UnwrapRecordLayer(s->conn.get());
    if (!layer) co_return err("MIRT only supports TLS and REALITY directly for now.").AtWarning();
    // Checked before anything is sent: the header and the first payload must not travel over
    // an outer TLS older than 1.3. REALITY reports no version.
    uint16_t version = layer->NegotiatedVersion();
    if (version != 0 && version != 0x0304)
      co_return err("failed to use " + s->addons.flow + ", found outer tls version " + std::to_string(version)).AtWarning();
  }
  if (vision) {
    // The traffic state is built from the account's ID bytes.
    s->vision = std::make_shared<TrafficState>(account_->id.bytes);
    s->seed = Testseed::From(account_->testseed);
  }

  StartSession(*s, ctx, closer);

  // UDP goes as XUDP unless it is DNS or QUIC to port 443 without full cone.
  if (h.Command == RequestCommand::UDP && (vision || (cone_ && h.Port != 53 && h.Port != 443))) {
    h.Command = RequestCommand::Mux;
    // The header then names the mux marker and a fixed port, and the real target goes into each
    // XUDP packet through s->target.
    h.Address = common::net::DomainAddress(std::string(kMuxMarker));
    h.Port = kXudpPort;
    s->xudp = true;
    // The global ID depends on the cone setting and on the inbound.
    s->global_id = common::xudp::GetGlobalID(cone_, ctx->inbound.get());
  }

  common::task::Task request = [s] { return RequestTask(s); };

  common::task::Task response = [s] { return ResponseTask(s); };

  co_return co_await RunSession(ctx, link, std::move(request), std::move(response), kPackage);
}

}  // namespace vexlo::proxy::vless::outbound
