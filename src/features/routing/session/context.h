#pragma once
// The routing view over a connection's session records.
#include <memory>

#include "common/session/context.h"
#include "features/routing/context.h"

namespace vexlo::features::routing::session {

class Context final : public routing::Context {
 public:
  // Reads the context's Inbound, its last Outbound and its Content.
  explicit Context(std::shared_ptr<common::session::Context> ctx) : ctx_(std::move(ctx)) {}

  std::map<std::string, std::string> GetAttributes() const override;
  std::string GetInboundTag() const override;
  std::vector<net::Address> GetLocalIPs() const override;
  net::Port GetLocalPort() const override;
  net::Network GetNetwork() const override;
  std::string GetProtocol() const override;
  bool GetSkipDNSResolve() const override;
  std::vector<net::Address> GetSourceIPs() const override;
  net::Port GetSourcePort() const override;
  std::string GetTargetDomain() const override;
  std::vector<net::Address> GetTargetIPs() const override;
  net::Port GetTargetPort() const override;
  std::string GetUser() const override;
  net::Port GetVlessRoute() const override;

 private:
  std::shared_ptr<common::session::Context> ctx_;
};

inline std::unique_ptr<routing::Context> AsRoutingContext(std::shared_ptr<common::session::Context> ctx) {
  return std::make_unique<Context>(std::move(ctx));
}

}  // namespace vexlo::features::routing::session
