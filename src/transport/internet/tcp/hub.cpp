/*
 * Implements the raw TCP listener. ListenTCP merges the TCP Config's PROXY flag into a copy of the
 * socket options and opens a SystemListener on one io executor, either on a TCP address or on the
 * UNIX socket a domain names. It then resolves the security layer and the header authenticator
 * once, up front, and starts a TcpListener. The listener's accept loop runs on that executor and
 * takes the next pool executor for each connection. The connection is spawned there through serve,
 * which applies PROXY header, masks, security and authenticator in that order before calling the
 * handler. Register enters the record, creator, dialer, listener and both header kinds.
 */
#include <algorithm>
#include <atomic>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors/logging.h"
#include "common/registry.h"
#include "common/task/io_pool.h"
#include "transport/internet/header.h"
#include "transport/internet/headers/http/http.h"
#include "transport/internet/headers/noop/noop.h"
#include "transport/internet/mask.h"
#include "transport/internet/proxy_protocol_conn.h"
#include "transport/internet/security.h"
#include "transport/internet/system_listener.h"
#include "transport/internet/tcp/config.h"
#include "transport/internet/tcp/tcp.h"

namespace vexlo::transport::internet::tcp {

namespace {

constexpr std::string_view kPkg = "transport/internet/tcp";

// Matches case-insensitively, but only characters of `text` are lowered, so `what` must already be
// lowercase. For example, "Listener CLOSED" contains "closed", while searching for "Closed" never
// matches.
bool ContainsCi(std::string_view text, std::string_view what) {
  auto it = std::search(text.begin(), text.end(), what.begin(), what.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

// The accept loop and every serve task hold a shared_ptr to the listener, so its fields stay alive
// while any of them runs.
class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(common::ValueContext ctx, asio::any_io_executor ex, std::unique_ptr<SystemListener> listener,
              std::shared_ptr<const MemoryStreamConfig> config, bool accept_proxy,
              std::shared_ptr<ConnectionAuthenticator> auth, const SecurityLayer* security, ConnHandler handler)
      : ctx_(std::move(ctx)),
        ex_(std::move(ex)),
        listener_(std::move(listener)),
        config_(std::move(config)),
        accept_proxy_(accept_proxy),
        auth_(std::move(auth)),
        security_(security),
        handler_(std::move(handler)) {}

  common::net::Destination Addr() const override { return listener_->Addr(); }

  // The exchange makes only the first Close act; later calls return success at once. The socket is
  // closed on ex_, the executor Accept runs on, and that makes a pending Accept fail.
  Status Close() override {
    if (closed_.exchange(true)) return {};
    auto self = shared_from_this();
    return common::task::RunOn(ex_, [self] { return self->listener_->Close(); });
  }

  // Uses shared_from_this, so Start must only be called once the object is owned by a shared_ptr,
  // as ListenTCP does.
  void Start() {
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->AcceptLoop(); }, asio::detached);
  }

 private:
  // The loop ends only on an error whose text contains "closed". Any other accept error is logged
  // and the loop continues. An error mentioning "too many" first waits 500 ms, so a repeating
  // failure does not spin on the executor.
  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      // The executor is picked before Accept so that the accepted socket is created on the io
      // thread that will serve it.
      auto conn_ex = common::task::IoPool::Default().Next();
      auto conn = co_await listener_->Accept(conn_ex);
      if (!conn) {
        std::string text = conn.error().String();
        if (ContainsCi(text, "closed")) co_return;
        common::errors::LogWarningInner(ctx_, kPkg, conn.error(), "failed to accepted raw connections");
        if (ContainsCi(text, "too many")) {
          asio::steady_timer pause(ex_, std::chrono::milliseconds(500));
          co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        continue;
      }
      // serve() runs here, on the accept executor, but it only picks which awaitable to build; the
      // connection's work starts when co_spawn runs that awaitable on conn_ex.
      asio::co_spawn(conn_ex, serve(self, std::move(*conn)), asio::detached);
    }
  }

  // Wraps one accepted connection on its own task, then hands it on. A plain connection (no
  // PROXY header, masks, security or authentication) goes to the handler without a frame of
  // this step; the handler's coroutine only starts on the connection's executor.
  static asio::awaitable<void> serve(std::shared_ptr<TcpListener> self, std::shared_ptr<stat::Connection> conn) {
    // All four wrapping steps must be off for the handler's awaitable to be returned directly. If
    // any one is on, the connection goes through ServeWrapped.
    if (!self->accept_proxy_ && !self->config_->tcpmask_manager && !self->security_ && !self->auth_)
      return self->handler_(std::move(conn));
    return ServeWrapped(std::move(self), std::move(conn));
  }

  // The PROXY header is read first because it precedes all other bytes on the socket. Masks,
  // security and the authenticator follow in the same order the dialer applies them, so each layer
  // meets its peer's matching layer. A failing step logs at info level and drops the connection.
  static asio::awaitable<void> ServeWrapped(std::shared_ptr<TcpListener> self, std::shared_ptr<stat::Connection> conn) {
    if (self->accept_proxy_) {
      auto c = co_await AcceptProxyProtocol(conn);
      if (!c) {
        common::errors::LogInfoInner(self->ctx_, kPkg, c.error(), "failed to read PROXY protocol header");
        (void)conn->Close();
        co_return;
      }
      conn = std::move(*c);
    }
    if (self->config_->tcpmask_manager) {
      auto masked = WrapWithMasks(*self->config_->tcpmask_manager, conn);
      if (!masked) {
        common::errors::LogInfoInner(self->ctx_, kPkg, masked.error(), "failed to wrap connection");
        co_return;
      }
      conn = std::move(*masked);
    }
    if (self->security_) {
      // The security layer's server gets the whole stream config, so it can find its own settings
      // there.
      auto secured = co_await self->security_->server(conn, self->config_);
      if (!secured) {
        common::errors::LogInfo(self->ctx_, kPkg, secured.error().String());
        (void)conn->Close();
        co_return;
      }
      conn = std::move(*secured);
    }
    // The authenticator wraps without awaiting; any header exchange happens later inside the
    // wrapped connection's reads and writes.
    if (self->auth_) conn = self->auth_->Server(std::move(conn));
    co_await self->handler_(std::move(conn));
  }

  common::ValueContext ctx_;
  // The executor that runs the accept loop and Close. Connections run on pool executors instead.
  asio::any_io_executor ex_;
  std::unique_ptr<SystemListener> listener_;
  std::shared_ptr<const MemoryStreamConfig> config_;
  bool accept_proxy_;
  // Null when the TCP Config has no header_settings.
  std::shared_ptr<ConnectionAuthenticator> auth_;
  // Points into the security registry; null when the stream has no security settings.
  const SecurityLayer* security_;
  ConnHandler handler_;
  // Set by the first Close so that a repeated Close does nothing.
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<Listener>> ListenTCP(const common::ValueContext& ctx, common::net::Address address, common::net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler) {
  // Protocol settings of another transport are refused. With no protocol settings at all, tcp
  // stays null and the defaults apply: no header and no PROXY flag from the TCP Config.
  const Config* tcp = config->ProtocolSettingsAs<Config>();
  if (config->protocol_settings && !tcp) return Error::New(kPkg, "not a TCP config");
  std::shared_ptr<const SocketConfig> sockopt = config->socket_settings;
  if (tcp) {
    // The shared socket config is copied rather than changed. The PROXY flag is the OR of both
    // sources, so either one enables it.
    auto so = sockopt ? std::make_shared<SocketConfig>(*sockopt) : std::make_shared<SocketConfig>();
    so->accept_proxy_protocol = so->accept_proxy_protocol || tcp->accept_proxy_protocol;
    sockopt = std::move(so);
  }
  bool accept_proxy = sockopt && sockopt->accept_proxy_protocol;

  // One io executor owns this listener's socket and accept loop.
  auto ex = common::task::IoPool::Default().Next();
  std::unique_ptr<SystemListener> sys;
  // An IP address with port 0 listens on a port the system picks.
  if (port != 0 || address.IsIP()) {
    auto where = common::net::TCPDestination(address, port);
    auto l = DefaultListener::Listen(ex, where, sockopt);
    if (!l) return Error::New(kPkg, "failed to listen TCP on " + where.NetAddr()).Base(l.error());
    sys = std::move(*l);
    common::errors::LogInfo(ctx, kPkg, "listening TCP on ", sys->Addr().NetAddr());
  } else {
    // Reached only with port 0 and an address that is not IP, which must be a domain holding the
    // socket path. For example, domain "/run/in.sock" with port 0 becomes a UNIX destination.
    if (!address.IsDomain()) return Error::New(kPkg, "invalid unix listen: " + address.String()).AtError();
    auto l = DefaultListener::Listen(ex, common::net::UnixDestination(address), sockopt);
    if (!l) return Error::New(kPkg, "failed to listen Unix Domain Socket on " + address.Domain()).Base(l.error());
    sys = std::move(*l);
    common::errors::LogInfo(ctx, kPkg, "listening Unix Domain Socket on ", address.Domain());
  }
  if (accept_proxy) common::errors::LogWarning(ctx, kPkg, "accepting PROXY protocol");

  const SecurityLayer* security = nullptr;
  // A security type missing from the registry, or lacking a server side, fails the listen after
  // the socket is already open.
  if (config->security_settings) {
    security = FindSecurityLayer(config->security_type);
    if (!security || !security->server)
      return Error::New(kPkg, "security " + config->security_type + " is not supported by this listener").AtError();
  }

  std::shared_ptr<ConnectionAuthenticator> auth;
  // The header settings are turned into an authenticator once here, and every accepted connection
  // then shares it.
  if (tcp && tcp->header_settings) {
    auto record = common::serial::GetInstance(*tcp->header_settings);
    if (!record) return Error::New(kPkg, "invalid header settings").Base(record.error()).AtError();
    auto a = CreateConnectionAuthenticator(*record);
    if (!a) return Error::New(kPkg, "invalid header settings.").Base(a.error()).AtError();
    auth = std::move(*a);
  }

  // config is moved only after the security and header lookups that read it.
  auto listener = std::make_shared<TcpListener>(ctx, ex, std::move(sys), std::move(config), accept_proxy, std::move(auth),
                                                security, std::move(handler));
  listener->Start();
  return std::shared_ptr<Listener>(std::move(listener));
}

// Registration stops at the first error and returns it. The record is entered before the creator
// that produces it, and the header kinds come last.
Status Register() {
  if (auto err = common::serial::RegisterRecord<Config>()) return err;
  if (auto err = RegisterProtocolConfigCreator<Config>("tcp")) return err;
  if (auto err = RegisterTransportDialer("tcp", Dial)) return err;
  if (auto err = RegisterTransportListener("tcp", ListenTCP)) return err;
  if (auto err = headers::noop::Register()) return err;
  return headers::http::Register();
}

}  // namespace vexlo::transport::internet::tcp
