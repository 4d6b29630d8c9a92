/*
 * Answers lookups through the operating system's resolver and keeps only the address families that
 * the option enables.
 */
#include "features/dns/localdns/client.h"

#include "common/net/system_resolver.h"

namespace vexlo::features::dns::localdns {

asio::awaitable<Result<LookupResult>> Client::LookupIP(std::string domain, IPOption option) {
  // Both families are always requested, and the filter below applies the option.
  auto ips = co_await common::net::SystemLookupIp(std::move(domain), true, true);
  if (!ips) co_return ips.error();
  LookupResult out;
  out.ttl = 300;
  for (auto& a : *ips)
    if ((a.IsIPv4() && option.ipv4_enable) || (a.IsIPv6() && option.ipv6_enable)) out.ips.push_back(std::move(a));
  // fake_enable is ignored. With both families disabled nothing is kept, so the result is always
  // this error.
  if (out.ips.empty()) co_return Error::New("features/dns/localdns", "empty response");
  co_return out;
}

}  // namespace vexlo::features::dns::localdns
