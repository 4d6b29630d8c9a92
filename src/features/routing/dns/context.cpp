/*
 * Resolves a routing view's target domain through the DNS feature at most once, and serves the
 * answer as the target addresses in place of the inner view's.
 */
#include "features/routing/dns/context.h"

#include "common/errors/logging.h"

namespace vexlo::features::routing::dns {

asio::awaitable<void> ResolvableContext::Resolve() {
  if (attempted_) co_return;
  // This is set before the await, so a call made while a lookup is pending returns at once without
  // starting another. Until the lookup finishes, GetTargetIPs returns the still-empty ips_.
  attempted_ = true;
  std::string domain(inner_->GetTargetDomain());
  if (!domain.empty() && client_) {
    features::dns::IPOption option{.ipv4_enable = true, .ipv6_enable = true, .fake_enable = false};
    auto r = co_await client_->LookupIP(domain, option);
    if (r.ok() && !r->ips.empty()) {
      ips_ = std::move(r->ips);
      co_return;
    }
    // A successful but empty answer falls through to the inner addresses without being logged.
    if (!r.ok()) common::errors::LogInfoInner({}, "features/routing/dns", r.error(), "resolve ip for ", domain);
  }
  // This is also reached when the domain is empty or there is no DNS client.
  ips_ = inner_->GetTargetIPs();
}

std::vector<common::net::Address> ResolvableContext::GetTargetIPs() const {
  if (!attempted_) return inner_->GetTargetIPs();
  return ips_;
}

}  // namespace vexlo::features::routing::dns
