#include "common/net/ip_or_domain.h"

namespace vexlo::net {

IPOrDomain IPOrDomain::from_address(const Address& a) {
  IPOrDomain r;
  if (a.is_domain()) {
    r.domain = a.domain_name();
  } else {
    auto ip = a.ip();
    r.ip.assign(ip.begin(), ip.end());
  }
  return r;
}

std::optional<Address> IPOrDomain::as_address() const {
  if (!ip.empty()) return Address::from_ip(ip);
  if (!domain.empty()) return Address::domain(domain);
  return std::nullopt;
}

Result<Destination> Endpoint::as_destination() const {
  auto a = address.as_address();
  if (!a) return Error::make("common/net", "Common|Net: Invalid address.");
  auto p = port_from_int(port);
  if (!p) return p.error();
  return Destination{std::move(*a), *p, network};
}

}  // namespace vexlo::net
