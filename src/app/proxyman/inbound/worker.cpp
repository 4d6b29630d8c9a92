/*
 * Runs the TCP and UDP workers of an inbound handler. A TCP worker gives each accepted connection
 * to serve, which builds a session context with a task group, adds traffic counters and runs the
 * inbound proxy until the connection ends. A UDP worker's receive loop runs on one executor from
 * the I/O pool. For each datagram, handle finds or creates a UdpConn flow keyed by source (and
 * target when not cone) and spawns RunConn for each new flow. A periodic CheckLoop starts with a
 * new flow, closes idle flows and stops when none remain; Close bumps a generation counter so a
 * stale loop exits.
 */
#include "app/proxyman/inbound/worker.h"

#include <chrono>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/io_errors.h"
#include "common/errors/logging.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "common/task/io_pool.h"
#include "common/task/task_group.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "transport/internet/stat/connection.h"
#include "transport/internet/tcp_hub.h"
#include "transport/internet/udp/hub.h"
#include "transport/pipe/pipe.h"

namespace vexlo::app::proxyman::inbound {

namespace {

// Package name that prefixes every error and log built in this file.
constexpr std::string_view kPkg = "app/proxyman/inbound";

// A random session identifier other than 0.
uint32_t NewSessionId() {
  // One generator per thread, seeded once, so concurrent sessions need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Zero is drawn again, so the result lies in 1..2^32-1.
  uint32_t id = 0;
  while (id == 0) id = rng();
  return id;
}

// Copies the handler's sniffing settings into the session's sniffing request; without a sniffing
// config the request stays default-constructed.
common::session::Content FreshContent(const std::optional<SniffingConfig>& sniffing) {
  common::session::Content c;
  if (sniffing) {
    c.SniffingRequest.Enabled = sniffing->enabled;
    c.SniffingRequest.OverrideDestinationForProtocol = sniffing->destination_override;
    c.SniffingRequest.ExcludeForDomain = sniffing->domains_excluded;
    c.SniffingRequest.MetadataOnly = sniffing->metadata_only;
    c.SniffingRequest.RouteOnly = sniffing->route_only;
  }
  return c;
}

// A new connection's context: session identifier, one empty outbound entry, fresh content
// and the socket mark of the stream settings.
std::shared_ptr<common::session::ConnectionContext> NewSession(asio::any_io_executor ex, const WorkerSettings& s) {
  auto ctx = common::session::ConnectionContext::make(std::move(ex));
  ctx->id = NewSessionId();
  // RunConn later fills the last outbound entry's Target, so one entry must exist from the start.
  ctx->outbounds.push_back(std::make_shared<common::session::Outbound>());
  ctx->content = std::make_shared<common::session::Content>(FreshContent(s.sniffing));
  // A socket mark is set only when the stream settings carry socket settings.
  if (s.stream && s.stream->socket_settings) ctx->sockopt = common::session::Sockopt{s.stream->socket_settings->mark};
  return ctx;
}

// Joins the texts of the non-empty errors, back to back, into one cause. With no errors, or only
// empty ones, the result is success.
Status CloseAll(std::vector<Error> errs) {
  std::string texts;
  for (const auto& e : errs)
    if (e) texts += e.String();
  if (texts.empty()) return {};
  return Error::New(kPkg, "failed to close all resources").Base(Error::New(std::move(texts)));
}

}  // namespace

// Truncated to whole seconds, so idle limits are compared in one-second steps.
int64_t SystemClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- TCP ----

Status TcpWorker::Start() {
  auto self = shared_from_this();
  // The lambda captures a shared pointer to the worker, so the worker lives as long as the
  // listener can call it.
  auto handler = [self](std::shared_ptr<transport::internet::stat::Connection> conn) { return self->serve(std::move(conn)); };
  // A UNIX path, when given, replaces the address and port; the failure text still names the port.
  auto l = unix_path_ ? transport::internet::ListenUnix(s_.ctx, *unix_path_, s_.stream, handler)
                      : transport::internet::ListenTCP(s_.ctx, s_.address, s_.port, s_.stream, handler);
  if (!l) return Error::New(kPkg, "failed to listen TCP on " + std::to_string(s_.port)).Base(l.error()).AtWarning();
  // Addr and Close read listener_ under the same mutex.
  std::lock_guard lock(mu_);
  listener_ = std::move(*l);
  return {};
}

common::net::Destination TcpWorker::Addr() const {
  // mu_ is not mutable, so this const method casts away const to lock it.
  auto* self = const_cast<TcpWorker*>(this);
  std::lock_guard lock(self->mu_);
  // Before Start, or after Close has moved the listener out, the configured address and port are
  // returned instead of the bound one.
  return listener_ ? listener_->Addr() : common::net::TCPDestination(s_.address, s_.port);
}

asio::awaitable<void> TcpWorker::serve(std::shared_ptr<common::net::Conn> conn) {
  // Keeps the worker alive until this connection ends, even if Close runs meanwhile.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto ctx = NewSession(ex, s_);
  // Every task the connection spawns beyond this one joins the group; none outlives the
  // connection's state.
  auto group = common::task::TaskGroup::make(ex);
  ctx->group = group;
  // The counting wrapper is stored in the inbound and passed to the proxy, so both see counted
  // traffic.
  conn = transport::internet::stat::WithCounters(std::move(conn), s_.counters.uplink, s_.counters.downlink);
  auto in = std::make_shared<common::session::Inbound>();
  in->Source = conn->RemoteAddr();
  in->Local = conn->LocalAddr();
  // Gateway is the configured listening address, not the accepted socket's local address.
  in->Gateway = common::net::TCPDestination(s_.address, s_.port);
  in->Tag = s_.tag;
  in->Conn = conn;
  ctx->inbound = std::move(in);
  // The dispatcher slot is read per connection, so a dispatcher set after Start is used by later
  // connections.
  if (auto err = co_await s_.proxy->Process(ctx, common::net::Network::TCP, conn, s_.dispatcher->Get()))
    common::errors::LogInfoInner(common::session::LogContext(ctx.get()), kPkg, err, "connection ends");
  // Cancel first, then join: the connection's spawned tasks see the cancellation and finish before
  // the connection is closed.
  ctx->cancel();
  co_await group->CancelAndJoin();
  (void)conn->Close();
}

Status TcpWorker::Close() {
  std::shared_ptr<transport::internet::Listener> l;
  {
    std::lock_guard lock(mu_);
    // The listener is moved out under the lock and closed outside it, so a second Close finds no
    // listener.
    l = std::move(listener_);
  }
  std::vector<Error> errs;
  if (l) errs.push_back(l->Close());
  // The inbound proxy is closed only when it implements Closable.
  if (auto* c = dynamic_cast<common::Closable*>(s_.proxy.get())) errs.push_back(c->Close());
  return CloseAll(std::move(errs));
}

// ---- UDP ----

// One source's flow: datagrams from the worker's socket arrive through a lossy pipe; writes
// go back to the source through the socket. Each read returns one datagram.
class UdpConn final : public common::net::Conn, public common::buf::Reader, public common::buf::Writer {
 public:
  UdpConn(std::shared_ptr<transport::internet::udp::Hub> hub, asio::any_io_executor ex, common::net::Destination remote,
          common::net::Destination local, Clock clock, TrafficCounters counters)
      : hub_(std::move(hub)), remote_(std::move(remote)), local_(std::move(local)), clock_(std::move(clock)),
        counters_(std::move(counters)) {
    // Each flow gets its own pipe on the worker's executor, limited to kPipeLimit.
    auto [r, w] = transport::pipe::New(std::move(ex), transport::pipe::Options{UdpWorker::kPipeLimit, true});
    reader_ = std::move(r);
    writer_ = std::move(w);
    // Touching at construction gives a new flow a full idle period before clean-up can expire it.
    Touch();
  }

  // Relaxed ordering is enough here, because the timestamp is only compared with the clock and
  // publishes no other data.
  void Touch() { last_activity_.store(clock_(), std::memory_order_relaxed); }
  int64_t LastActivity() const { return last_activity_.load(std::memory_order_relaxed); }
  // Acquire pairs with the release store in Close.
  bool IsDone() const { return done_.load(std::memory_order_acquire); }
  void SetContext(std::shared_ptr<common::session::ConnectionContext> ctx) {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
  }
  asio::awaitable<Status> Deliver(common::buf::MultiBuffer mb) { return writer_->WriteMultiBuffer(std::move(mb)); }

  // Only a non-empty read refreshes activity and counts uplink bytes; an ending or failing read
  // does neither.
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override {
    auto rr = co_await reader_->ReadMultiBuffer();
    if (!rr.mb.IsEmpty()) {
      Touch();
      if (counters_.uplink) counters_.uplink->Add(rr.mb.Len());
    }
    co_return rr;
  }

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override {
    // Buffers from one pipe read are kept in held_ across calls, and the pipe is read again only
    // once they are used up.
    if (held_.IsEmpty()) {
      held_.release();
      auto rr = co_await ReadMultiBuffer();
      // An error is returned only when no data came with it; data that arrives along with an error
      // is handed out first.
      if (rr.err && rr.mb.IsEmpty()) co_return common::buf::IoResult{0, rr.err};
      held_ = std::move(rr.mb);
    }
    co_return common::buf::IoResult{common::buf::SplitFirstBytes(held_, p), {}};
  }

  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override {
    // The activity counts from the moment of sending: a reply that reaches the source has
    // refreshed the flow by then.
    const int64_t before = LastActivity();
    Touch();
    auto r = co_await hub_->WriteTo(p, remote_);
    if (counters_.downlink && r.n > 0) counters_.downlink->Add(static_cast<int64_t>(r.n));
    // A failed send restores the earlier timestamp, so a write that never left does not keep the
    // flow alive.
    if (r.err) last_activity_.store(before, std::memory_order_relaxed);
    co_return r;
  }

  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override {
    // Stops at the first failing buffer; the remaining buffers are not sent.
    for (auto* b : mb) {
      auto r = co_await Write(b->Bytes());
      if (r.err) {
        mb.release();
        co_return r.err;
      }
    }
    mb.release();
    co_return Status{};
  }

  // The context is copied under the lock and cancelled outside it. done_ is set before the pipe
  // writer closes, so handle stops feeding this flow and creates a new one under the same key.
  Status Close() override {
    std::shared_ptr<common::session::ConnectionContext> ctx;
    {
      std::lock_guard lock(mu_);
      ctx = ctx_;
    }
    if (ctx) ctx->cancel();
    done_.store(true, std::memory_order_release);
    return writer_->Close();
  }

  common::net::Destination LocalAddr() const override { return local_; }
  common::net::Destination RemoteAddr() const override { return remote_; }
  void SetReadDeadline(common::net::Deadline) override {}
  void SetWriteDeadline(common::net::Deadline) override {}
  bool IsDatagram() const override { return true; }

  // Set once the flow is out of active_ (eviction, clean-up or RemoveConn), so RemoveConn can skip
  // the map scan.
  bool inactive = false;  // under the worker's lock

 private:
  std::shared_ptr<transport::internet::udp::Hub> hub_;
  common::net::Destination remote_, local_;
  Clock clock_;
  TrafficCounters counters_;
  std::shared_ptr<transport::pipe::Reader> reader_;
  std::shared_ptr<transport::pipe::Writer> writer_;
  common::buf::MultiBuffer held_;
  std::atomic<int64_t> last_activity_{0};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::shared_ptr<common::session::ConnectionContext> ctx_;
};

// Mixes both address hashes and ports with small multipliers; unsigned overflow wraps. In cone
// mode dest is empty, so only the source varies.
size_t UdpWorker::KeyHash::operator()(const Key& k) const {
  size_t h = k.source.address.hash() * 31 + k.source.port;
  return h * 131 + k.dest.address.hash() * 7 + k.dest.port;
}

UdpWorker::~UdpWorker() = default;

Status UdpWorker::Start() {
  // One executor carries all of this worker's UDP work: the receive loop, the flows and the
  // clean-up timer.
  ex_ = common::task::IoPool::Default().Next();
  checker_timer_ = std::make_shared<asio::steady_timer>(ex_);
  auto hub = transport::internet::udp::Hub::Listen(ex_, s_.address, s_.port, s_.stream ? s_.stream->socket_settings : nullptr);
  if (!hub) return hub.error();
  // Cone mode is on by default and changes only if the context carries a cone value; when it is
  // on, the key ignores the datagram's target.
  if (auto cone = s_.ctx.Value(core::kConeKey)) cone_ = *cone;
  {
    std::lock_guard lock(mu_);
    hub_ = std::move(*hub);
    active_.reserve(16);
  }
  // The loop holds a shared pointer to the worker, so the worker lives until the loop returns.
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->ReceiveLoop(); }, asio::detached);
  return {};
}

common::net::Destination UdpWorker::Addr() const {
  auto* self = const_cast<UdpWorker*>(this);
  std::lock_guard lock(self->mu_);
  return hub_ ? hub_->Addr() : common::net::UDPDestination(s_.address, s_.port);
}

asio::awaitable<void> UdpWorker::ReceiveLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto packet = co_await hub_->Receive();
    // A receive failure after Close is the expected end and is not logged. Any other failure is
    // logged and also ends the loop, so the worker stops receiving.
    if (!packet) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
      }
      common::errors::LogWarningInner(s_.ctx, kPkg, packet.error(), "failed to read UDP packets on ", s_.port);
      co_return;
    }
    // Datagrams are handled one at a time; the next receive waits until this one is in its flow's
    // pipe.
    co_await handle(std::move(*packet));
  }
}

asio::awaitable<void> UdpWorker::handle(transport::internet::udp::Packet packet) {
  // The key starts with the source alone. In non-cone mode the target is added, giving one flow
  // per source and target pair.
  Key key{packet.source, {}};
  if (packet.target) {
    if (!cone_) key.dest = *packet.target;
    // The target is stamped on the payload in both modes, so the proxy sees each datagram's
    // destination.
    packet.payload->UDP = *packet.target;
  }
  // A small datagram moves into a small buffer: the pipe's limit counts buffer capacity.
  if (packet.payload->Len() <= 2048) {
    // For example, a 100-byte datagram held in a larger receive buffer is copied into a 100-byte
    // buffer, so the pipe is charged 100 rather than the larger capacity.
    auto small = common::buf::Buffer::NewWithSize(static_cast<size_t>(packet.payload->Len()));
    (void)small->Write(packet.payload->Bytes());
    small->UDP = packet.payload->UDP;
    packet.payload = std::move(small);
  }

  std::shared_ptr<UdpConn> conn, evicted;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    auto it = active_.find(key);
    // A flow whose Close has already run is replaced by a new flow under the same key rather than
    // fed.
    if (it != active_.end() && !it->second->IsDone()) {
      conn = it->second;
      conn->Touch();
    } else {
      // Eviction happens only for a key not yet present; replacing a done flow reuses its slot.
      // For example, with max_connections 1024 and 1024 flows, a datagram from a new source ends
      // the flow idle the longest.
      if (it == active_.end() && active_.size() >= timing_.max_connections) evicted = EvictOldestLocked();
      conn = std::make_shared<UdpConn>(hub_, ex_, packet.source, common::net::UDPDestination(s_.address, s_.port), timing_.now,
                                       s_.counters);
      active_[key] = conn;
      fresh = true;
    }
  }
  // The evicted flow is closed after the lock is released, since its Close cancels a session.
  if (evicted) (void)evicted->Close();
  (void)co_await conn->Deliver(common::buf::MultiBuffer(std::move(packet.payload)));
  if (fresh) {
    // StartChecker returns at once if a checker is already running or the worker is closed.
    StartChecker();
    asio::co_spawn(ex_, RunConn(shared_from_this(), conn, packet.target), asio::detached);
  }
}

// The session's outbound target is the flow's first datagram's target; later datagrams carry their
// own targets on their payloads.
asio::awaitable<void> UdpWorker::RunConn(std::shared_ptr<UdpWorker> self, std::shared_ptr<UdpConn> conn,
                                          std::optional<common::net::Destination> target) {
  (void)self;  // held until the flow ends
  auto ctx = NewSession(ex_, s_);
  conn->SetContext(ctx);
  if (target) ctx->outbounds.back()->Target = *target;
  auto in = std::make_shared<common::session::Inbound>();
  in->Source = conn->RemoteAddr();
  in->Local = hub_->Addr();
  // A wildcard listening address is narrowed to the wildcard of the source's family; for example,
  // an IPv4-any listener receiving from an IPv6 source records the IPv6 any address.
  if (in->Local.address == common::net::AnyIP() || in->Local.address == common::net::AnyIPv6())
    in->Local.address = in->Source.address.IsIPv6() ? common::net::AnyIPv6() : common::net::AnyIP();
  in->Gateway = common::net::UDPDestination(s_.address, s_.port);
  in->Tag = s_.tag;
  ctx->inbound = std::move(in);
  if (auto err = co_await s_.proxy->Process(ctx, common::net::Network::UDP, conn, s_.dispatcher->Get()))
    common::errors::LogInfoInner(common::session::LogContext(ctx.get()), kPkg, err, "connection ends");
  (void)conn->Close();
  RemoveConn(conn);
}

void UdpWorker::RemoveConn(const std::shared_ptr<UdpConn>& conn) {
  std::lock_guard lock(mu_);
  // Eviction or clean-up already erased this flow; its key may hold a newer flow, which the
  // pointer comparison below would leave alone anyway.
  if (conn->inactive) return;
  conn->inactive = true;
  // A linear scan by pointer, because the flow does not keep its key.
  for (auto it = active_.begin(); it != active_.end(); ++it)
    if (it->second == conn) {
      active_.erase(it);
      break;
    }
}

// A linear scan for the smallest last-activity time; ties keep the first entry found in map order.
std::shared_ptr<UdpConn> UdpWorker::EvictOldestLocked() {
  auto oldest = active_.end();
  for (auto it = active_.begin(); it != active_.end(); ++it)
    if (oldest == active_.end() || it->second->LastActivity() < oldest->second->LastActivity()) oldest = it;
  if (oldest == active_.end()) return nullptr;
  auto conn = std::move(oldest->second);
  conn->inactive = true;
  active_.erase(oldest);
  return conn;
}

Status UdpWorker::Clean() {
  std::vector<std::shared_ptr<UdpConn>> expired;
  {
    std::lock_guard lock(mu_);
    // An empty map stops the checker: the error makes CheckLoop return, and clearing
    // checker_running_ lets the next new flow start it again.
    if (active_.empty()) {
      checker_running_ = false;
      return Error::New(kPkg, "no more connections. stopping...");
    }
    const int64_t now = timing_.now();
    for (auto it = active_.begin(); it != active_.end();) {
      // For example, with idle_limit 120 and now 1000, a flow last active at 879 (121 s idle)
      // expires, while one at 880 (exactly 120 s) stays.
      if (now - it->second->LastActivity() > timing_.idle_limit) {
        it->second->inactive = true;
        expired.push_back(std::move(it->second));
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
    // Swapping in a fresh map releases the buckets grown by a burst of flows.
    if (active_.empty()) {
      decltype(active_) fresh;
      fresh.reserve(16);
      active_.swap(fresh);
    }
  }
  // Expired flows are closed outside the lock, as evicted ones are.
  for (auto& c : expired) (void)c->Close();
  return {};
}

size_t UdpWorker::ActiveConnections() {
  std::lock_guard lock(mu_);
  return active_.size();
}

void UdpWorker::StartChecker() {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // At most one checker runs at a time, and none starts after Close.
    if (checker_running_ || closed_) return;
    checker_running_ = true;
    // Each start gets a new generation; a loop holding an older one exits at its next wake-up.
    generation = ++checker_generation_;
  }
  asio::co_spawn(ex_, CheckLoop(shared_from_this(), generation), asio::detached);
}

asio::awaitable<void> UdpWorker::CheckLoop(std::shared_ptr<UdpWorker> self, uint64_t generation) {
  (void)self;  // held until the loop ends
  // The local copy of the pointer keeps the timer alive for the whole loop.
  auto timer = checker_timer_;
  for (;;) {
    timer->expires_after(timing_.check_interval);
    // With as_tuple, a cancelled wait returns normally instead of throwing, so a cancellation from
    // Close reaches the checks below.
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mu_);
      if (closed_ || checker_generation_ != generation) co_return;
    }
    // Clean fails only when no flows remain, and the loop then ends.
    if (Clean()) co_return;
  }
}

Status UdpWorker::Close() {
  std::shared_ptr<transport::internet::udp::Hub> hub;
  {
    std::lock_guard lock(mu_);
    // A second Close succeeds without doing anything.
    if (closed_) return {};
    closed_ = true;
    checker_running_ = false;
    // Bumping the generation makes a sleeping CheckLoop exit when it wakes.
    ++checker_generation_;
    hub = hub_;
  }
  std::vector<Error> errs;
  // The timer cancel and the hub close run on the worker's executor, where the timer is used; the
  // status they yield is gathered with the proxy's close status.
  if (hub)
    errs.push_back(common::task::RunOn(ex_, [hub, timer = checker_timer_] {
      timer->cancel();
      return hub->Close();
    }));
  if (auto* c = dynamic_cast<common::Closable*>(s_.proxy.get())) errs.push_back(c->Close());
  return CloseAll(std::move(errs));
}

}  // namespace vexlo::app::proxyman::inbound
