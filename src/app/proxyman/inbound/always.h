#pragma once
// AlwaysOnInboundHandler: the inbound handler built from an InboundHandlerConfig. It owns one
// worker per listening endpoint (for each port of the port list a TCP worker and/or a UDP
// worker, by the networks the protocol serves) and hands every connection to its protocol
// with the instance's dispatcher.
#include <memory>
#include <string>
#include <vector>

#include "app/proxyman/config.h"
#include "app/proxyman/inbound/worker.h"
#include "common/value_context.h"
#include "core/config.h"
#include "features/inbound/manager.h"

namespace vexlo::app::proxyman::inbound {

class AlwaysOnInboundHandler final : public features::inbound::Handler {
 public:
  // Nothing listens until Start.
  static Result<std::shared_ptr<AlwaysOnInboundHandler>> New(const common::ValueContext& ctx,
                                                             const core::InboundHandlerConfig& config,
                                                             UdpWorkerTiming udp_timing = {});

  // Starts the workers in order; the first failure is the result.
  Status Start() override;
  // Closes every worker; failures give "failed to close all resources".
  Status Close() override;
  std::string Tag() const override { return tag_; }
  common::serial::TypedMessage ReceiverSettings() const override;
  common::serial::TypedMessage ProxySettings() const override;

  const std::vector<std::shared_ptr<Worker>>& Workers() const { return workers_; }
  const std::shared_ptr<proxy::Inbound>& Proxy() const { return proxy_; }

 private:
  AlwaysOnInboundHandler() = default;
  std::string tag_;
  ReceiverConfig receiver_;
  std::optional<common::serial::TypedMessage> proxy_config_;
  std::shared_ptr<proxy::Inbound> proxy_;
  std::vector<std::shared_ptr<Worker>> workers_;
};

// Enters the creator of InboundHandlerConfig.
Status RegisterHandlerCreator();

}  // namespace vexlo::app::proxyman::inbound
