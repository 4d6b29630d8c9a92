#include "harness.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "app/proxyman/outbound/manager.h"
#include "common/buf/io_errors.h"
#include "common/net/socket_conn.h"
#include "common/session/context.h"
#include "features/policy/policy.h"
#include "features/stats/manager.h"
#include "common/signal/notifier.h"
#include "transport/internet/dialer.h"
#include "transport/internet/system_dialer.h"

#include <asio/ip/udp.hpp>
#include <deque>
#include <map>

namespace vexlo::test {

namespace {

// Dials every destination directly through the system dialer; outbound gateway settings are
// ignored.
class TestDialer final : public proxy::Dialer {
 public:
  asio::awaitable<Result<std::shared_ptr<transport::internet::stat::Connection>>> Dial(proxy::SessionContext ctx,
                                                                                      net::Destination dest) override {
    co_return co_await transport::internet::DialSystem(std::move(ctx), std::move(dest), nullptr);
  }
  void SetOutboundGateway(const proxy::SessionContext&, common::session::Outbound&) override {}
};

// An outbound handler: runs the protocol with the system dialer, then ends the link as the
// handler manager's handlers do.
class TestHandler final : public features::outbound::Handler {
 public:
  TestHandler(std::string tag, std::shared_ptr<proxy::Outbound> proxy) : tag_(std::move(tag)), proxy_(std::move(proxy)) {}
  std::string Tag() const override { return tag_; }
  std::optional<common::serial::TypedMessage> SenderSettings() const override { return std::nullopt; }
  common::serial::TypedMessage ProxySettings() const override { return {}; }
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // Runs the outbound protocol, then closes both ends of the link.
  asio::awaitable<Status> Dispatch(std::shared_ptr<common::session::Context> ctx, common::buf::Link link) override {
    Status err = co_await proxy_->Process(ctx, link, SystemDialer());
    Error root = err ? err.Cause() : Error();
    // End of stream, a closed pipe or cancellation count as a clean finish and are reported as
    // success; any other error is returned.
    bool clean = !err || root.Same(common::buf::eof()) || root.Same(common::buf::closed_pipe()) ||
                 root.Same(common::session::Context::canceled_error());
    // After a real error or a closed pipe the writer is interrupted. It is closed normally only
    // when there was no error, end of stream or cancellation. The reader is interrupted in every
    // case.
    if (!clean) {
      (void)common::interrupt_or_close(link.writer.get());
    } else if (err && root.Same(common::buf::closed_pipe())) {
      (void)common::interrupt_or_close(link.writer.get());
    } else {
      (void)common::close_if_closable(link.writer.get());
    }
    (void)common::interrupt_or_close(link.reader.get());
    co_return clean ? Status{} : err;
  }

 private:
  std::string tag_;
  std::shared_ptr<proxy::Outbound> proxy_;
};

}  // namespace

// One dialer shared by every caller, created on the first call.
std::shared_ptr<proxy::Dialer> SystemDialer() {
  static auto d = std::make_shared<TestDialer>();
  return d;
}

// One client's datagrams, read one per call; writes go back to the client.
class UdpClientConn final : public net::Conn {
 public:
  UdpClientConn(asio::any_io_executor ex, std::shared_ptr<asio::ip::udp::socket> sock, net::Destination client,
                net::Destination local)
      : sock_(std::move(sock)), client_(std::move(client)), local_(std::move(local)), ready_(ex) {}
  // Queues one datagram and signals the notifier so a waiting Read can resume.
  void Push(std::vector<uint8_t> d) {
    queue_.push_back(std::move(d));
    ready_.Signal();
  }
  // Each call returns exactly one queued datagram. One larger than p is dropped and reported as a
  // zero-byte read with no error.
  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override {
    while (queue_.empty()) {
      // closed_ is checked only when the queue is empty, so datagrams queued before Close are
      // still delivered.
      if (closed_) co_return common::buf::IoResult{0, common::buf::closed_pipe()};
      co_await ready_.Wait();
    }
    auto d = std::move(queue_.front());
    queue_.pop_front();
    if (d.size() > p.size()) co_return common::buf::IoResult{0, {}};
    std::memcpy(p.data(), d.data(), d.size());
    co_return common::buf::IoResult{d.size(), {}};
  }
  // Sends from the shared socket straight to this client's address; a failed send becomes an error
  // and is not retried.
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override {
    auto sa = net::RawNetAddr(client_);
    ssize_t n = ::sendto(sock_->native_handle(), p.data(), p.size(), 0, sa->get(), sa->len);
    if (n < 0) co_return common::buf::IoResult{0, Error::New("test", "sendto failed")};
    co_return common::buf::IoResult{static_cast<size_t>(n), {}};
  }
  // Sets closed_ and shuts the notifier so a waiting Read can see it and return the closed-pipe
  // result.
  Status Close() override {
    closed_ = true;
    ready_.shutdown();
    return {};
  }
  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return client_; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  bool is_datagram() const override { return true; }

 private:
  std::shared_ptr<asio::ip::udp::socket> sock_;
  net::Destination client_, local_;
  common::signal::Notifier ready_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
};

// The sockets and the per-source UDP conns, keyed by source address. They are held through a
// shared_ptr that every loop and session copies, so they outlive the engine's pending handlers.
struct InProcessEngine::State {
  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<asio::ip::udp::socket> udp;
  std::map<std::string, std::shared_ptr<UdpClientConn>> clients;
  explicit State(asio::io_context& io) : acceptor(io) {}
};

std::shared_ptr<common::session::Context> InProcessEngine::new_context(std::shared_ptr<net::Conn> conn,
                                                                       net::Network network) {
  auto ctx = common::session::Context::make(io_.get_executor());
  static std::atomic<uint32_t> next_id{1};
  ctx->id = next_id++;
  ctx->inbound = std::make_shared<common::session::Inbound>();
  ctx->inbound->Source = conn->RemoteAddr();
  ctx->inbound->Local = conn->LocalAddr();
  ctx->inbound->Gateway = net::Destination{net::IPv4Address(127, 0, 0, 1), static_cast<net::Port>(port_), network};
  ctx->inbound->Tag = opt_.inbound_tag;
  if (network == net::Network::TCP) ctx->inbound->Conn = conn;
  ctx->outbounds = {std::make_shared<common::session::Outbound>()};
  ctx->content = std::make_shared<common::session::Content>();
  auto& r = ctx->content->SniffingRequest;
  r.Enabled = opt_.sniffing.enabled;
  r.OverrideDestinationForProtocol = opt_.sniffing.destination_override;
  r.ExcludeForDomain = opt_.sniffing.domains_excluded;
  r.MetadataOnly = opt_.sniffing.metadata_only;
  r.RouteOnly = opt_.sniffing.route_only;
  ctx->on_cancel([conn] { (void)conn->Close(); });
  return ctx;
}

// Datagrams are demultiplexed by source. The first one from a source creates a conn and a session
// whose Process runs until it returns; then the entry is erased, so a later datagram from that
// source starts a new session.
void InProcessEngine::start_udp() {
  state_->udp = std::make_shared<asio::ip::udp::socket>(io_);
  asio::ip::udp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_));
  state_->udp->open(ep.protocol());
  state_->udp->bind(ep);
  asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
    auto st = state_;
    // 65536 bytes holds any UDP datagram, so a receive is never truncated.
    std::vector<uint8_t> buf(65536);
    while (true) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await st->udp->async_receive_from(asio::buffer(buf), from,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
      // Closing the socket ends the loop; other receive errors skip just that datagram.
      if (ec == asio::error::operation_aborted || !st->udp->is_open()) co_return;
      if (ec) continue;
      // The socket is bound to an IPv4 address, so every source converts to v4.
      auto src = net::UDPDestination(*net::IPAddress(std::span<const uint8_t>(from.address().to_v4().to_bytes())),
                                     from.port());
      auto& c = st->clients[src.NetAddr()];
      bool fresh = !c;
      if (fresh)
        c = std::make_shared<UdpClientConn>(io_.get_executor(), st->udp, src,
                                            net::UDPDestination(net::IPv4Address(127, 0, 0, 1), static_cast<net::Port>(port_)));
      // The datagram is queued before Process starts, so the session's first Read returns it.
      c->Push(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)));
      if (fresh) {
        auto conn = c;
        auto ctx = new_context(conn, net::Network::UDP);
        asio::co_spawn(io_, [this, ctx, conn, st, key = src.NetAddr()]() -> asio::awaitable<void> {
          (void)co_await opt_.inbound->Process(ctx, net::Network::UDP, conn, dispatcher_);
          ctx->cancel();
          (void)conn->Close();
          st->clients.erase(key);
        }, asio::detached);
      }
    }
  }, asio::detached);
}

InProcessEngine::InProcessEngine(EngineOptions opt) : opt_(std::move(opt)) {
  auto ohm = std::make_shared<app::proxyman::outbound::Manager>(common::Context());
  // Each outbound is wrapped in a TestHandler under its tag; AddHandler's status is discarded.
  for (auto& [tag, proxy] : opt_.outbounds) (void)ohm->AddHandler(common::Context(), std::make_shared<TestHandler>(tag, proxy));
  std::shared_ptr<features::routing::Router> router = opt_.router;
  if (!router) router = std::make_shared<features::routing::DefaultRouter>();
  dispatcher_ = std::make_shared<app::dispatcher::DefaultDispatcher>(
      ohm, router, std::make_shared<features::policy::DefaultManager>(), std::make_shared<features::stats::NoopManager>());

  state_ = std::make_shared<State>(io_);
  // Port 0 lets the system pick a free port. port_ is read back after the bind and before
  // start_udp, which binds the same number.
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen(1024);
  port_ = state_->acceptor.local_endpoint().port();
  if (opt_.udp) start_udp();

  // The callable itself goes to co_spawn, which keeps it alive while the loop runs.
  asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
    // The loop holds its own copy of the state so the acceptor stays alive while an accept is
    // pending.
    auto st = state_;
    auto ex = io_.get_executor();
    while (true) {
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      // Any accept error, including the cancellation from closing the acceptor, ends the loop.
      if (ec) co_return;
      asio::error_code e2;
      // Releasing the descriptor means asio no longer closes it; it is handed to SocketConn
      // instead.
      int fd = sock.release(e2);
      auto conn = std::make_shared<net::SocketConn>(ex, fd, false);
      auto ctx = new_context(conn, net::Network::TCP);
      asio::co_spawn(
          ex,
          [this, ctx, conn]() -> asio::awaitable<void> {
            (void)co_await opt_.inbound->Process(ctx, net::Network::TCP, conn, dispatcher_);
            ctx->cancel();
            (void)conn->Close();
            // Counts finished TCP sessions only; UDP sessions do not increment it.
            ++finished_;
          },
          asio::detached);
    }
  }, asio::detached);
  // The work guard keeps run() from returning when no handler is pending, so only stop() ends the
  // thread.
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

InProcessEngine::~InProcessEngine() {
  // The closing is posted to the io thread, and stop() follows immediately.
  asio::post(io_, [st = state_] {
    asio::error_code ec;
    st->acceptor.close(ec);
    if (st->udp) st->udp->close(ec);
    for (auto& [k, c] : st->clients) (void)c->Close();
  });
  io_.stop();
  thread_.join();
}

}  // namespace vexlo::test
