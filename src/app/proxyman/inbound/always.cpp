/*
 * Builds an inbound handler from its configuration and runs its listeners. New decodes the
 * receiver settings and creates the inbound protocol object from the proxy settings. It then
 * stamps out one worker per port and network from a shared WorkerSettings template. Every worker
 * holds the same dispatcher slot, which core::RequireFeatures fills once the instance provides a
 * dispatcher. Start and Close then drive the workers, and RegisterHandlerCreator makes New the
 * creator for InboundHandlerConfig.
 */
#include "app/proxyman/inbound/always.h"

#include "common/errors/logging.h"
#include "common/errors/multi_error.h"
#include "common/registry.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "transport/internet/memory_stream_config.h"

namespace vexlo::app::proxyman::inbound {

namespace {
constexpr std::string_view kPkg = "app/proxyman/inbound";
}  // namespace

Result<std::shared_ptr<AlwaysOnInboundHandler>> AlwaysOnInboundHandler::New(const common::ValueContext& ctx,
                                                                           const core::InboundHandlerConfig& config,
                                                                           UdpWorkerTiming udp_timing) {
  std::shared_ptr<AlwaysOnInboundHandler> h(new AlwaysOnInboundHandler());
  h->tag_ = config.tag;
  // Without receiver settings, receiver_ stays default: no port list and no listen address, so no
  // worker is made.
  if (config.receiver_settings) {
    auto r = common::serial::GetRecord<ReceiverConfig>(*config.receiver_settings);
    if (!r) return Error::New(kPkg, "not a ReceiverConfig");
    h->receiver_ = std::move(*r);
  }
  h->proxy_config_ = config.proxy_settings;
  if (!config.proxy_settings) return Error::New(kPkg, "not an inbound proxy.");
  auto proxy_record = common::serial::GetInstance(*config.proxy_settings);
  if (!proxy_record) return proxy_record.error();
  auto obj = common::CreateObject(ctx, *proxy_record);
  if (!obj) return obj.error();
  h->proxy_ = std::dynamic_pointer_cast<proxy::Inbound>(*obj);
  // The created object must be an inbound protocol; any other type fails here.
  if (!h->proxy_) return Error::New(kPkg, "not an inbound proxy.");

  // The dispatcher (in its place the multiplex server will stand) arrives with the instance.
  auto dispatcher = std::make_shared<DispatcherSlot>();
  // The slot is shared by capture, so the workers made below see the dispatcher once the callback
  // runs, even if that happens later.
  if (auto err = core::RequireFeatures(ctx, [dispatcher](std::shared_ptr<features::routing::Dispatcher> d) {
        dispatcher->Set(std::move(d));
      }))
    return err;

  auto stream = transport::internet::ToMemoryStreamConfig(h->receiver_.stream_settings.get());
  if (!stream) return Error::New(kPkg, "failed to parse stream config").Base(stream.error()).AtWarning();

  WorkerSettings base;
  base.ctx = ctx;
  base.address = common::net::AnyIP();
  if (h->receiver_.listen)
    if (auto a = h->receiver_.listen->AsAddress()) base.address = *a;
  base.proxy = h->proxy_;
  base.stream = std::move(*stream);
  base.tag = config.tag;
  base.dispatcher = dispatcher;
  base.sniffing = h->receiver_.sniffing_settings;
  base.counters = GetTrafficCounters(ctx, config.tag, true);

  const auto networks = h->proxy_->Network();
  // Only a domain listen address can serve as a Unix socket path; an IP listen address without
  // ports gives no workers.
  if (!h->receiver_.port_list) {
    if (common::net::HasNetwork(networks, common::net::Network::UNIX) && base.address.IsDomain())
      h->workers_.push_back(std::make_shared<TcpWorker>(base, base.address.Domain()));
    return h;
  }
  // Example: a range 1000 to 1001, for a protocol serving TCP and UDP, gives four workers in the
  // order TCP 1000, UDP 1000, TCP 1001, UDP 1001.
  for (const auto& range : h->receiver_.port_list->range) {
    for (uint64_t p = range.from; p <= range.to; ++p) {
      auto port = common::net::PortFromInt(static_cast<uint32_t>(std::min<uint64_t>(p, UINT32_MAX)));
      if (!port) return port.error();
      WorkerSettings s = base;
      s.port = *port;
      if (common::net::HasNetwork(networks, common::net::Network::TCP)) {
        common::errors::LogDebug(ctx, kPkg, "creating stream worker on ", common::net::JoinHostPort(base.address.String(), *port));
        h->workers_.push_back(std::make_shared<TcpWorker>(s));
      }
      if (common::net::HasNetwork(networks, common::net::Network::UDP)) h->workers_.push_back(std::make_shared<UdpWorker>(s, udp_timing));
    }
  }
  return h;
}

Status AlwaysOnInboundHandler::Start() {
  // Workers started before a failure are left running.
  for (const auto& w : workers_)
    if (auto err = w->Start()) return err;
  return {};
}

Status AlwaysOnInboundHandler::Close() {
  std::vector<Error> errs;
  // Every worker is closed, whatever the earlier ones returned.
  for (const auto& w : workers_) errs.push_back(w->Close());
  if (auto err = common::errors::Combine(errs)) return Error::New(kPkg, "failed to close all resources").Base(err);
  return {};
}

common::serial::TypedMessage AlwaysOnInboundHandler::ReceiverSettings() const {
  // Re-encodes the decoded receiver record rather than returning the original message.
  return common::serial::ToTypedMessage(receiver_);
}

common::serial::TypedMessage AlwaysOnInboundHandler::ProxySettings() const {
  return proxy_config_.value_or(common::serial::TypedMessage{});
}

Status RegisterHandlerCreator() {
  return common::RegisterConfig<core::InboundHandlerConfig>(
      [](const common::ValueContext& ctx, core::InboundHandlerConfig& config) -> Result<std::shared_ptr<common::Object>> {
        // udp_timing takes its default here.
        return common::AsObject(AlwaysOnInboundHandler::New(ctx, config));
      });
}

}  // namespace vexlo::app::proxyman::inbound
