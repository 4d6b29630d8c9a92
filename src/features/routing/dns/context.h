#pragma once
// A routing view whose target addresses come from resolving the target domain, at most once
// and only when the router reaches a condition on them.
#include <memory>

#include <asio/awaitable.hpp>

#include "features/dns/client.h"
#include "features/routing/context.h"

namespace vexlo::features::routing::dns {

class ResolvableContext final : public Context {
 public:
  ResolvableContext(std::shared_ptr<Context> inner, std::shared_ptr<features::dns::Client> client)
      : inner_(std::move(inner)), client_(std::move(client)) {}

  // Resolves the target domain on the first call (later calls return at once): its IPv4
  // and IPv6 addresses, no fake ones; on failure the inner view's target addresses stand.
  asio::awaitable<void> Resolve();
  bool resolved() const { return attempted_; }

  std::map<std::string, std::string> GetAttributes() const override { return inner_->GetAttributes(); }
  std::string GetInboundTag() const override { return inner_->GetInboundTag(); }
  std::vector<common::net::Address> GetLocalIPs() const override { return inner_->GetLocalIPs(); }
  common::net::Port GetLocalPort() const override { return inner_->GetLocalPort(); }
  common::net::Network GetNetwork() const override { return inner_->GetNetwork(); }
  std::string GetProtocol() const override { return inner_->GetProtocol(); }
  bool GetSkipDNSResolve() const override { return inner_->GetSkipDNSResolve(); }
  std::vector<common::net::Address> GetSourceIPs() const override { return inner_->GetSourceIPs(); }
  common::net::Port GetSourcePort() const override { return inner_->GetSourcePort(); }
  std::string_view GetTargetDomain() const override { return inner_->GetTargetDomain(); }
  // The resolved addresses once Resolve ran; before, the inner view's.
  std::vector<common::net::Address> GetTargetIPs() const override;
  common::net::Port GetTargetPort() const override { return inner_->GetTargetPort(); }
  std::string GetUser() const override { return inner_->GetUser(); }
  common::net::Port GetVlessRoute() const override { return inner_->GetVlessRoute(); }
  std::optional<uint32_t> GetUserLevel() const override { return inner_->GetUserLevel(); }
  std::string GetOriginalTarget() const override { return inner_->GetOriginalTarget(); }
  std::string GetRouteTarget() const override { return inner_->GetRouteTarget(); }
  std::string GetInboundName() const override { return inner_->GetInboundName(); }

  const std::shared_ptr<Context>& inner() const { return inner_; }

 private:
  std::shared_ptr<Context> inner_;
  std::shared_ptr<features::dns::Client> client_;
  std::vector<common::net::Address> ips_;
  bool attempted_ = false;
};

}  // namespace vexlo::features::routing::dns
