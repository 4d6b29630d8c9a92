/*
 * Counts the open associations of each client address under a mutex; Add and Remove pair up, and
 * Check allows an address while its count stays above zero.
 */
#include "proxy/socks/udp_filter.h"

namespace vexlo::proxy::socks {

void UDPFilter::Add(const common::net::Address& client) {
  std::lock_guard lock(mu_);
  ++ips_[client.String()];
}

void UDPFilter::Remove(const common::net::Address& client) {
  std::lock_guard lock(mu_);
  auto it = ips_.find(client.String());
  // A Remove with no earlier Add finds nothing and is ignored; the entry goes once its count
  // reaches zero.
  if (it != ips_.end() && --it->second <= 0) ips_.erase(it);
}

bool UDPFilter::Check(const common::net::Address& client) const {
  std::lock_guard lock(mu_);
  return ips_.count(client.String()) > 0;
}

}  // namespace vexlo::proxy::socks
