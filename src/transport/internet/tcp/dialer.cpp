/*
 * Opens an outgoing raw TCP stream. It dials a system socket with the stream's socket settings,
 * then wraps the connection in layers: the TCP masks over the socket, then the security layer's
 * client, and outermost the header authenticator's client. Once the socket exists, a failing layer
 * returns its error; the security and header steps close the connection before doing so.
 */
#include "common/errors/logging.h"
#include "common/session/log_context.h"
#include "transport/internet/header.h"
#include "transport/internet/mask.h"
#include "transport/internet/security.h"
#include "transport/internet/tcp/config.h"
#include "transport/internet/tcp/tcp.h"

namespace vexlo::transport::internet::tcp {

namespace {
constexpr std::string_view kPkg = "transport/internet/tcp";
}  // namespace

asio::awaitable<ConnResult> Dial(SessionContext ctx, common::net::Destination dest, std::shared_ptr<const MemoryStreamConfig> config) {
  common::errors::LogInfo(common::session::LogContext(ctx.get()), kPkg, "dialing TCP to ", dest.String());
  auto conn = co_await DialSystem(ctx, dest, config->socket_settings);
  if (!conn) co_return conn;
  std::shared_ptr<stat::Connection> c = std::move(*conn);

  // Masks go directly over the socket, so the security handshake and the header bytes written
  // later both pass through them.
  if (config->tcpmask_manager) {
    auto masked = WrapWithMasks(*config->tcpmask_manager, std::move(c));
    if (!masked) co_return masked;
    c = std::move(*masked);
  }

  if (config->security_settings) {
    // A configured security type that the registry lacks, or that has no client side, fails the
    // dial.
    const SecurityLayer* layer = FindSecurityLayer(config->security_type);
    if (!layer || !layer->client) {
      (void)c->Close();
      co_return Error::New(kPkg, "security " + config->security_type + " is not supported by this build").AtError();
    }
    auto secured = co_await layer->client(ctx, c, dest, config);
    if (!secured) {
      (void)c->Close();
      co_return secured;
    }
    c = std::move(*secured);
  }

  // Only a TCP Config that carries header_settings adds a header. GetInstance turns the typed
  // message into its record, and the authenticator built from it wraps the secured connection as
  // the outermost layer.
  if (const auto* tcp = config->ProtocolSettingsAs<Config>(); tcp && tcp->header_settings) {
    auto record = common::serial::GetInstance(*tcp->header_settings);
    if (!record) {
      (void)c->Close();
      co_return Error::New(kPkg, "failed to get header settings").Base(record.error()).AtError();
    }
    auto auth = CreateConnectionAuthenticator(*record);
    if (!auth) {
      (void)c->Close();
      co_return Error::New(kPkg, "failed to create header authenticator").Base(auth.error()).AtError();
    }
    c = (*auth)->Client(std::move(c));
  }
  co_return c;
}

}  // namespace vexlo::transport::internet::tcp
