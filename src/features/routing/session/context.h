/*
 * Adapts a connection's session context to the routing Context contract, so that the router can
 * query inbound, target and content fields without knowing the session layout. The view holds a
 * shared pointer to the session context and keeps it alive for as long as the view lives. It
 * stores nothing else, and each getter reads through that pointer when called. AsRoutingContext
 * wraps a context in a uniquely owned view for callers that need the abstract type.
 */
#pragma once
// The routing view over a connection's session records.
#include <memory>

#include "common/session/connection_context.h"
#include "features/routing/context.h"

namespace vexlo::features::routing::session {

class Context final : public routing::Context {
 public:
  // Reads the context's Inbound, its last Outbound and its Content.
  explicit Context(std::shared_ptr<common::session::ConnectionContext> ctx) : ctx_(std::move(ctx)) {}

  std::map<std::string, std::string> GetAttributes() const override;
  std::string GetInboundTag() const override;
  std::vector<common::net::Address> GetLocalIPs() const override;
  common::net::Port GetLocalPort() const override;
  common::net::Network GetNetwork() const override;
  std::string GetProtocol() const override;
  bool GetSkipDNSResolve() const override;
  std::vector<common::net::Address> GetSourceIPs() const override;
  common::net::Port GetSourcePort() const override;
  std::string_view GetTargetDomain() const override;
  std::vector<common::net::Address> GetTargetIPs() const override;
  common::net::Port GetTargetPort() const override;
  std::string GetUser() const override;
  common::net::Port GetVlessRoute() const override;
  std::optional<uint32_t> GetUserLevel() const override;
  std::string GetOriginalTarget() const override;
  std::string GetRouteTarget() const override;
  std::string GetInboundName() const override;

 private:
  // This must not be null, because every getter dereferences it without a check. It is the only
  // state the view holds.
  std::shared_ptr<common::session::ConnectionContext> ctx_;
};

// The returned view shares ownership of ctx, so the view may outlive the caller's own pointer.
inline std::unique_ptr<routing::Context> AsRoutingContext(std::shared_ptr<common::session::ConnectionContext> ctx) {
  return std::make_unique<Context>(std::move(ctx));
}

}  // namespace vexlo::features::routing::session
