/*
 * Converts between the Address type and the IPOrDomain record, and turns an Endpoint record into a
 * Destination, failing when the address is empty or the port exceeds 65535.
 */
#include "common/net/ip_or_domain.h"

namespace vexlo::common::net {

IPOrDomain NewIPOrDomain(const Address& a) {
  IPOrDomain r;
  if (a.IsDomain()) {
    r.domain = a.Domain();
  } else {
    auto ip = a.IP();
    r.ip.assign(ip.begin(), ip.end());
  }
  return r;
}

std::optional<Address> IPOrDomain::AsAddress() const {
  // `ip` is checked first, so a record with both fields set yields the IP address.
  if (!ip.empty()) return IPAddress(ip);
  if (!domain.empty()) return DomainAddress(domain);
  return std::nullopt;
}

Result<Destination> Endpoint::AsDestination() const {
  auto a = address.AsAddress();
  if (!a) return Error::New("common/net", "Common|Net: Invalid address.");
  auto p = PortFromInt(port);
  if (!p) return p.error();
  return Destination{std::move(*a), *p, network};
}

}  // namespace vexlo::common::net
