/*
 * Rewrites a domain destination from DNS records according to the strategy. Values 1 to 3 look up
 * an SRV record and 4 to 6 a TXT record, and each value chooses whether the port, the address or
 * both are taken from the record. The result is the changed destination, an empty optional when
 * nothing applies, or an error for an unknown strategy or a failed lookup.
 */
#include "transport/internet/address_port_strategy.h"

#include <cstdio>

#include "common/errors/logging.h"
#include "common/net/system_resolver.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";

std::string WithoutFirst(std::string_view s) { return s.empty() ? std::string() : std::string(s.substr(1)); }

}  // namespace

asio::awaitable<Result<std::optional<common::net::Destination>>> ApplyAddressPortStrategy(common::ValueContext log,
                                                                                  common::net::Destination dest,
                                                                                  AddressPortStrategy strategy) {
  if (strategy == AddressPortStrategy::None || !dest.address.IsDomain()) co_return std::optional<common::net::Destination>();
  int v = static_cast<int>(strategy);
  if (v < 1 || v > 6) co_return Error::New(kPkg, "unknown AddressPortStrategy");
  const bool srv = v <= 3;
  // For example, 3 takes both from an SRV record, 4 only the port from TXT and 5 only the address
  // from TXT.
  const bool port = v == 1 || v == 3 || v == 4 || v == 6;
  const bool address = v == 2 || v == 3 || v == 5 || v == 6;
  const std::string domain = dest.address.Domain();

  if (srv) {
    common::errors::LogDebug(log, kPkg, "query SRV record for ", domain);
    // At most three parts: "_service", "_proto" and the rest.
    std::string_view rest = domain;
    std::string_view parts[3];
    size_t n = 0;
    while (n < 2) {
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      parts[n++] = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    }
    // "_ldap._tcp.example.com" splits into "_ldap", "_tcp" and "example.com". A name with fewer
    // than two dots leaves n below 3 and is an error.
    parts[n++] = rest;
    if (n < 3) co_return Error::New(kPkg, "invalid address format" + domain);
    // WithoutFirst drops the leading character of each label, so the lookup gets "ldap" and "tcp".
    auto records = co_await common::net::SystemLookupSrv(WithoutFirst(parts[0]), WithoutFirst(parts[1]), std::string(parts[2]));
    if (!records) co_return Error::New(kPkg, "failed to lookup SRV record").Base(records.error());
    if (records->empty()) co_return Error::New(kPkg, "failed to lookup SRV record").Base(Error::New("no SRV record"));
    // Only the first record returned is used.
    const auto& r = records->front();
    char text[64];
    std::snprintf(text, sizeof text, ", port=%d, priority=%d, weight=%d", r.port, r.priority, r.weight);
    common::errors::LogDebug(log, kPkg, "SRV record: addr=", r.target, text);
    if (port) dest.port = r.port;
    if (address) {
      std::string target = r.target;
      // A target ending in a dot, such as "host.example.", loses the dot before it is parsed.
      if (!target.empty() && target.back() == '.') target.pop_back();
      dest.address = common::net::ParseAddress(target);
    }
    co_return std::optional<common::net::Destination>(dest);
  }

  common::errors::LogDebug(log, kPkg, "query TXT record for ", domain);
  auto records = co_await common::net::SystemLookupTxt(domain);
  if (!records) {
    common::errors::LogError(log, kPkg, records.error().String());
    co_return Error::New(kPkg, "failed to lookup TXT record for " + domain).Base(records.error());
  }
  for (const auto& record : *records) {
    common::errors::LogDebug(log, kPkg, "TXT record: ", record);
    // Records that are not host:port, or whose port does not parse, are skipped. The first usable
    // record decides the result.
    auto hp = common::net::SplitHostPort(record);
    if (!hp) continue;
    auto p = common::net::PortFromString(hp->port);
    if (!p) continue;
    if (port) dest.port = *p;
    if (address) dest.address = common::net::ParseAddress(hp->host);
    co_return std::optional<common::net::Destination>(dest);
  }
  // When no TXT record is usable, the destination is left as it was and an empty optional is
  // returned.
  co_return std::optional<common::net::Destination>();
}

}  // namespace vexlo::transport::internet
