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
#include "transport/internet/system_dialer.h"

namespace vexlo::test {

namespace {

class TestDialer final : public proxy::Dialer {
 public:
  asio::awaitable<Result<std::shared_ptr<transport::internet::stat::Connection>>> Dial(proxy::SessionContext ctx,
                                                                                      net::Destination dest) override {
    auto& sys = transport::internet::DefaultSystemDialer::Instance();
    if (dest.network == net::Network::UDP) {
      auto p = co_await sys.DialPacket(dest, std::nullopt, nullptr);
      if (!p) co_return p.error();
      asio::error_code ec;
      if (!p->connected) {
        auto sa = net::RawNetAddr(p->dest);
        if (!sa || ::connect(p->socket.native_handle(), sa->get(), sa->len) != 0)
          co_return Error::New("test", "connect of the datagram socket failed");
      }
      int fd = p->socket.release(ec);
      co_return std::shared_ptr<transport::internet::stat::Connection>(
          std::make_shared<net::SocketConn>(ctx->executor(), fd, true));
    }
    auto s = co_await sys.DialStream(dest, std::nullopt, nullptr);
    if (!s) co_return s.error();
    asio::error_code ec;
    int fd = s->release(ec);
    co_return std::shared_ptr<transport::internet::stat::Connection>(
        std::make_shared<net::SocketConn>(ctx->executor(), fd, false));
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
  asio::awaitable<Status> Dispatch(std::shared_ptr<common::session::Context> ctx, transport::Link link) override {
    Status err = co_await proxy_->Process(ctx, link, SystemDialer());
    Error root = err ? err.Cause() : Error();
    bool clean = !err || root.Same(common::buf::eof()) || root.Same(common::buf::closed_pipe()) ||
                 root.Same(common::session::Context::canceled_error());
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

std::shared_ptr<proxy::Dialer> SystemDialer() {
  static auto d = std::make_shared<TestDialer>();
  return d;
}

struct InProcessEngine::State {
  asio::ip::tcp::acceptor acceptor;
  explicit State(asio::io_context& io) : acceptor(io) {}
};

InProcessEngine::InProcessEngine(EngineOptions opt) : opt_(std::move(opt)) {
  auto ohm = std::make_shared<app::proxyman::outbound::Manager>(common::Context());
  for (auto& [tag, proxy] : opt_.outbounds) (void)ohm->AddHandler(common::Context(), std::make_shared<TestHandler>(tag, proxy));
  std::shared_ptr<features::routing::Router> router = opt_.router;
  if (!router) router = std::make_shared<features::routing::DefaultRouter>();
  dispatcher_ = std::make_shared<app::dispatcher::DefaultDispatcher>(
      ohm, router, std::make_shared<features::policy::DefaultManager>(), std::make_shared<features::stats::NoopManager>());

  state_ = std::make_shared<State>(io_);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen(1024);
  port_ = state_->acceptor.local_endpoint().port();

  // The callable itself goes to co_spawn, which keeps it alive while the loop runs.
  asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
    auto st = state_;
    auto ex = io_.get_executor();
    while (true) {
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::error_code e2;
      int fd = sock.release(e2);
      auto conn = std::make_shared<net::SocketConn>(ex, fd, false);
      auto ctx = common::session::Context::make(ex);
      static std::atomic<uint32_t> next_id{1};
      ctx->id = next_id++;
      ctx->inbound = std::make_shared<common::session::Inbound>();
      ctx->inbound->source = conn->remote_addr();
      ctx->inbound->local = conn->local_addr();
      ctx->inbound->gateway = net::TCPDestination(net::IPv4Address(127, 0, 0, 1), static_cast<net::Port>(port_));
      ctx->inbound->tag = opt_.inbound_tag;
      ctx->inbound->conn = conn;
      ctx->outbounds = {std::make_shared<common::session::Outbound>()};
      ctx->content = std::make_shared<common::session::Content>();
      auto& r = ctx->content->sniffing_request;
      r.enabled = opt_.sniffing.enabled;
      r.override_destination_for_protocol = opt_.sniffing.destination_override;
      r.exclude_for_domain = opt_.sniffing.domains_excluded;
      r.metadata_only = opt_.sniffing.metadata_only;
      r.route_only = opt_.sniffing.route_only;
      ctx->on_cancel([conn] { (void)conn->Close(); });
      asio::co_spawn(
          ex,
          [this, ctx, conn]() -> asio::awaitable<void> {
            (void)co_await opt_.inbound->Process(ctx, net::Network::TCP, conn, dispatcher_);
            ctx->cancel();
            (void)conn->Close();
            ++finished_;
          },
          asio::detached);
    }
  }, asio::detached);
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

InProcessEngine::~InProcessEngine() {
  asio::post(io_, [st = state_] {
    asio::error_code ec;
    st->acceptor.close(ec);
  });
  io_.stop();
  thread_.join();
}

}  // namespace vexlo::test
