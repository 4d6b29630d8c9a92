#pragma once
// The outbound handler: carries dispatched connections (Dispatch) with its protocol and is
// the protocol's dialer (Dial): through the transport with its stream settings, from its
// source address ("via"), or chained through another outbound by tag.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/proxyman/config.h"
#include "app/proxyman/traffic_counters.h"
#include "common/value_context.h"
#include "core/config.h"
#include "features/outbound/manager.h"
#include "proxy/proxy.h"
#include "transport/internet/memory_stream_config.h"

namespace vexlo::app::proxyman::outbound {

class Handler;

// Where the handler puts itself into the context it creates its protocol with.
inline const common::ContextKey<const std::weak_ptr<Handler>> kHandlerKey{"app.proxyman.outbound.handler"};

// Multiplexing plugs in here: a client manager carries links over shared connections that it
// opens through the handler.
class MuxClientManager {
 public:
  virtual ~MuxClientManager() = default;
  virtual bool Enabled() const = 0;
  virtual asio::awaitable<Status> Dispatch(std::shared_ptr<common::session::ConnectionContext> ctx, common::buf::Link link) = 0;
  virtual Status Close() = 0;
};
// Makes the stream (`xudp` false) or UDP (`xudp` true) manager with the given concurrency
// (negative: disabled).
using MuxClientFactory = std::function<Result<std::shared_ptr<MuxClientManager>>(
    std::shared_ptr<Handler> handler, const MultiplexingConfig& config, int32_t concurrency, bool xudp)>;
// Set once at process start by the multiplexing package; without it the multiplexing settings
// are carried but not used.
void SetMuxClientFactory(MuxClientFactory factory);

class Handler final : public features::outbound::Handler,
                      public proxy::Dialer,
                      public std::enable_shared_from_this<Handler> {
 public:
  static Result<std::shared_ptr<Handler>> New(const common::ValueContext& ctx, const core::OutboundHandlerConfig& config);

  std::string Tag() const override { return tag_; }
  Status Start() override { return {}; }
  // Closes the multiplexing managers and the protocol (when it can be closed); never fails.
  Status Close() override;
  std::optional<common::serial::TypedMessage> SenderSettings() const override;
  common::serial::TypedMessage ProxySettings() const override;

  // Resolves a domain target by the target strategy, rewrites datagram endpoints, and runs
  // the protocol. End of stream, a closed pipe and cancellation count as success.
  asio::awaitable<Status> Dispatch(std::shared_ptr<common::session::ConnectionContext> ctx, common::buf::Link link) override;

  asio::awaitable<Result<std::shared_ptr<transport::internet::stat::Connection>>> Dial(proxy::SessionContext ctx,
                                                                                      common::net::Destination dest) override;
  void SetOutboundGateway(const proxy::SessionContext& ctx, common::session::Outbound& ob) override;

  const std::shared_ptr<proxy::Outbound>& Proxy() const { return proxy_; }
  const std::shared_ptr<const transport::internet::MemoryStreamConfig>& StreamSettings() const { return stream_; }

 private:
  Handler() = default;
  // Where the set-up of a dispatched connection left it: `done` with its outcome (a failure,
  // or carried by multiplexing), or the link for the protocol.
  struct Prepared {
    bool done = false;
    Status status;
    common::buf::Link link;
  };
  static Prepared Finished(Status status);
  asio::awaitable<Prepared> Prepare(std::shared_ptr<common::session::ConnectionContext> ctx, common::buf::Link link);
  asio::awaitable<Result<std::shared_ptr<transport::internet::stat::Connection>>> DialUot(proxy::SessionContext ctx,
                                                                                          int version);

  common::ValueContext ctx_;
  std::string tag_;
  std::optional<SenderConfig> sender_;
  std::optional<common::serial::TypedMessage> proxy_config_;
  std::shared_ptr<const transport::internet::MemoryStreamConfig> stream_;
  std::shared_ptr<proxy::Outbound> proxy_;
  std::weak_ptr<features::outbound::Manager> outbound_manager_;
  std::shared_ptr<MuxClientManager> mux_, xudp_;
  std::string udp443_;
  TrafficCounters counters_;
};

// A random address of the network via/prefix: the host bits of `via` are replaced by random
// ones, so the result stays inside the prefix. An invalid prefix gives `via` itself.
common::net::Address RandomAddressInPrefix(const common::net::Address& via, std::string_view prefix);

// Enters the creator of OutboundHandlerConfig.
Status RegisterHandlerCreator();

}  // namespace vexlo::app::proxyman::outbound
