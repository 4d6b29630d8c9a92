/*
 * Answers each routing query by reading the shared connection context at the moment of the call,
 * so values follow later changes to its inbound, content and last outbound records. A missing
 * record yields an empty string, map or list, port 0, Network::Unknown or nullopt. Source, local
 * and target endpoints count only when they are valid and hold an IP.
 */
#include "features/routing/session/context.h"

namespace vexlo::features::routing::session {

namespace {
// A valid destination holding a domain fails this check, so such an endpoint reports no IPs and
// port 0.
bool IpEndpoint(const common::net::Destination& d) { return d.IsValid() && d.address.IsIP(); }
}  // namespace

std::map<std::string, std::string> Context::GetAttributes() const {
  if (!ctx_->content || !ctx_->content->Attributes) return {};
  // Returns a copy of the map, not a view into the content record.
  return *ctx_->content->Attributes;
}

std::string Context::GetInboundTag() const { return ctx_->inbound ? ctx_->inbound->Tag : std::string(); }

std::vector<common::net::Address> Context::GetLocalIPs() const {
  if (ctx_->inbound && IpEndpoint(ctx_->inbound->Local)) return {ctx_->inbound->Local.address};
  return {};
}

common::net::Port Context::GetLocalPort() const {
  return ctx_->inbound && IpEndpoint(ctx_->inbound->Local) ? ctx_->inbound->Local.port : 0;
}

std::vector<common::net::Address> Context::GetSourceIPs() const {
  if (ctx_->inbound && IpEndpoint(ctx_->inbound->Source)) return {ctx_->inbound->Source.address};
  return {};
}

common::net::Port Context::GetSourcePort() const {
  return ctx_->inbound && IpEndpoint(ctx_->inbound->Source) ? ctx_->inbound->Source.port : 0;
}

common::net::Network Context::GetNetwork() const {
  // outbound() may return null, and each getter below checks for that before reading Target,
  // RouteTarget or OriginalTarget.
  auto* o = ctx_->outbound();
  return o ? o->Target.network : common::net::Network::Unknown;
}

std::string Context::GetProtocol() const { return ctx_->content ? ctx_->content->Protocol : std::string(); }

bool Context::GetSkipDNSResolve() const { return ctx_->content && ctx_->content->SkipDNSResolve; }

std::string_view Context::GetTargetDomain() const {
  auto* o = ctx_->outbound();
  if (!o || !o->Target.IsValid()) return {};
  if (o->RouteTarget.IsValid() && o->RouteTarget.address.IsDomain()) return o->RouteTarget.address.Domain();
  if (o->Target.address.IsDomain()) return o->Target.address.Domain();
  return {};
}

std::vector<common::net::Address> Context::GetTargetIPs() const {
  auto* o = ctx_->outbound();
  // Only Target is consulted here. An IP held in RouteTarget is not returned, and a domain Target
  // gives an empty list.
  if (o && IpEndpoint(o->Target)) return {o->Target.address};
  return {};
}

// The port counts for domain targets too: port rules must match connections requested by name.
common::net::Port Context::GetTargetPort() const {
  auto* o = ctx_->outbound();
  return o && o->Target.IsValid() ? o->Target.port : 0;
}

std::string Context::GetUser() const {
  // Empty when the inbound has no user. The user's Email is the identity that routing sees.
  return ctx_->inbound && ctx_->inbound->User ? ctx_->inbound->User->Email : std::string();
}

common::net::Port Context::GetVlessRoute() const { return ctx_->inbound ? ctx_->inbound->VlessRoute : 0; }

std::optional<uint32_t> Context::GetUserLevel() const {
  // A user without a set level still yields that user's Level value, not nullopt.
  if (ctx_->inbound && ctx_->inbound->User) return ctx_->inbound->User->Level;
  return std::nullopt;
}

std::string Context::GetOriginalTarget() const {
  auto* o = ctx_->outbound();
  // Empty unless the original target is valid. Otherwise this is the destination's String() form.
  return o && o->OriginalTarget.IsValid() ? o->OriginalTarget.String() : std::string();
}

std::string Context::GetRouteTarget() const {
  auto* o = ctx_->outbound();
  return o && o->RouteTarget.IsValid() ? o->RouteTarget.String() : std::string();
}

std::string Context::GetInboundName() const { return ctx_->inbound ? ctx_->inbound->Name : std::string(); }

}  // namespace vexlo::features::routing::session
