#include "features/routing/session/context.h"

namespace vexlo::features::routing::session {

namespace {
bool ip_endpoint(const net::Destination& d) { return d.IsValid() && d.address.IsIP(); }
}  // namespace

const std::map<std::string, std::string>* Context::GetAttributes() const {
  if (!ctx_->content || !ctx_->content->attributes) return nullptr;
  return &*ctx_->content->attributes;
}

std::string Context::GetInboundTag() const { return ctx_->inbound ? ctx_->inbound->tag : std::string(); }

std::vector<net::Address> Context::GetLocalIPs() const {
  if (ctx_->inbound && ip_endpoint(ctx_->inbound->local)) return {ctx_->inbound->local.address};
  return {};
}

net::Port Context::GetLocalPort() const {
  return ctx_->inbound && ip_endpoint(ctx_->inbound->local) ? ctx_->inbound->local.port : 0;
}

std::vector<net::Address> Context::GetSourceIPs() const {
  if (ctx_->inbound && ip_endpoint(ctx_->inbound->source)) return {ctx_->inbound->source.address};
  return {};
}

net::Port Context::GetSourcePort() const {
  return ctx_->inbound && ip_endpoint(ctx_->inbound->source) ? ctx_->inbound->source.port : 0;
}

net::Network Context::GetNetwork() const {
  auto* o = ctx_->outbound();
  return o ? o->target.network : net::Network::Unknown;
}

std::string Context::GetProtocol() const { return ctx_->content ? ctx_->content->protocol : std::string(); }

bool Context::GetSkipDNSResolve() const { return ctx_->content && ctx_->content->skip_dns_resolve; }

std::string Context::GetTargetDomain() const {
  auto* o = ctx_->outbound();
  if (!o || !o->target.IsValid()) return {};
  if (o->route_target.IsValid() && o->route_target.address.IsDomain()) return o->route_target.address.Domain();
  if (o->target.address.IsDomain()) return o->target.address.Domain();
  return {};
}

std::vector<net::Address> Context::GetTargetIPs() const {
  auto* o = ctx_->outbound();
  if (o && ip_endpoint(o->target)) return {o->target.address};
  return {};
}

// The port counts for domain targets too: port rules must match connections requested by name.
net::Port Context::GetTargetPort() const {
  auto* o = ctx_->outbound();
  return o && o->target.IsValid() ? o->target.port : 0;
}

std::string Context::GetUser() const {
  return ctx_->inbound && ctx_->inbound->user ? ctx_->inbound->user->email : std::string();
}

uint16_t Context::GetVlessRoute() const { return ctx_->inbound ? ctx_->inbound->vless_route : 0; }

}  // namespace vexlo::features::routing::session
