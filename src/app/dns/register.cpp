/*
 * Turns a DNS configuration into the DNS feature. The global query strategy, static hosts and
 * fallback switches fill DNS::Options, and each name server entry becomes one client. That
 * client's families, cache and stale settings, client IP and timeout come from the entry or else
 * the configuration. Register enters Config and a creator that first scans the servers: if any is
 * asked through the routing dispatcher, it requires the instance's dispatcher and passes New a
 * factory of routed dials; if any is "fakedns", it makes that server once. Any failure to parse an
 * address, build a matcher or create a server fails the whole feature.
 */
#include "app/dns/register.h"

#include "app/dns/config.h"
#include "app/dns/dns.h"
#include "app/dns/routed_dial.h"
#include "common/geodata/ipset.h"
#include "app/dns/fakedns/fakedns.h"
#include "common/registry.h"
#include "common/uuid/uuid.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"

namespace vexlo::app::dns {
namespace {

constexpr std::string_view kCaller = "app/dns";

// USE_IP4 gives IPv4 only, USE_IP6 gives IPv6 only, and every other strategy gives both; the third
// field is false in each case.
IPOption Families(QueryStrategy s) {
  switch (s) {
    case QueryStrategy::USE_IP4:
      return {true, false, false};
    case QueryStrategy::USE_IP6:
      return {false, true, false};
    default:
      return {true, true, false};
  }
}

// A predicate over an address set; none for an empty list.
Result<IPPredicate> AddressSet(const GeoIPList& list) {
  // An empty list builds no matcher and yields a default-constructed predicate.
  if (list.empty()) return IPPredicate{};
  auto built = common::geodata::BuildOptimizedGeoIPMatcher(list);
  if (!built) return built.error();
  // The predicate captures the matcher by shared pointer, so copies of the predicate share one
  // matcher.
  std::shared_ptr<const common::geodata::GeoIPMatcher> m = std::move(*built);
  return IPPredicate([m](const common::net::Address& ip) { return m->Match(ip); });
}

// True when the server's queries go through the routing dispatcher.
bool Routed(const ServerAddress& a) {
  // "+local" kinds, localhost, QUIC and fakedns fall outside this test and keep an empty dial,
  // which means they dial directly.
  return !a.local && (a.kind == ServerAddress::kUDP || a.kind == ServerAddress::kTCP || a.kind == ServerAddress::kDoH);
}

}  // namespace

Result<std::shared_ptr<DNS>> New(const Config& config, RoutedDialFactory routed, std::shared_ptr<NameServer> fake_dns) {
  DNS::Options o;
  o.families = Families(config.query_strategy);
  std::vector<HostMapping> hosts;
  for (const auto& h : config.static_hosts) hosts.push_back({h.domain, h.ip, h.proxied_domain, h.type});
  auto table = StaticHosts::Make(hosts);
  if (!table) return Error::New(kCaller, "failed to create hosts").Base(table.error());
  o.hosts = std::move(*table);
  o.parallel = config.enable_parallel_query;
  o.disable_fallback = config.disable_fallback;
  o.disable_fallback_if_match = config.disable_fallback_if_match;
  // Untagged servers share one tag per configuration: "fenk.system." followed by a fresh UUID.
  std::string feature_tag = config.tag.empty() ? "fenk.system." + common::uuid::New().String() : config.tag;
  for (const auto& ns : config.name_server) {
    ClientConfig c;
    c.families = o.families;
    // A server's own strategy can only narrow the global families. For example, a global USE_IP4
    // with a server's USE_IP6 leaves neither family, and the next check then fails the whole
    // configuration.
    if (ns.query_strategy == QueryStrategy::USE_IP4) c.families.ipv6_enable = false;
    if (ns.query_strategy == QueryStrategy::USE_IP6) c.families.ipv4_enable = false;
    if (!c.families.ipv4_enable && !c.families.ipv6_enable)
      return Error::New(kCaller, "no QueryStrategy available for " + ns.address);
    auto where = ParseServerAddress(ns.address, ns.port);
    if (!where) return Error::New(kCaller, "failed to create client").Base(where.error());
    std::string tag = ns.tag.empty() ? feature_tag : ns.tag;
    ServerOptions so;
    if (Routed(*where)) {
      // Never directly: a query that cannot be routed is not sent.
      if (!routed)
        return Error::New(kCaller, "failed to create client")
            .Base(Error::New(kCaller, "name server " + ns.address + " needs the routing dispatcher"));
      so.dial = routed(tag);
    }
    // Each per-server optional, when set, overrides the configuration-wide value.
    so.disable_cache = ns.disable_cache.value_or(config.disable_cache);
    so.serve_stale = ns.serve_stale.value_or(config.serve_stale);
    so.serve_expired_ttl = ns.serve_expired_ttl.value_or(config.serve_expired_ttl);
    so.client_ip = ns.client_ip ? ns.client_ip : config.client_ip;
    so.fake_dns = fake_dns;
    auto server = NewServer(ns.address, ns.port, so);
    if (!server)
      return Error::New(kCaller, "failed to create client")
          .Base(Error::New(kCaller, "failed to create nameserver").Base(server.error()).AtWarning());
    c.server = *server;
    c.tag = tag;
    c.skip_fallback = ns.skip_fallback;
    // A timeout of 0 means the 4000 ms default.
    c.timeout = std::chrono::milliseconds(ns.timeout_ms ? ns.timeout_ms : 4000);
    c.final_query = ns.final_query;
    c.policy_id = ns.policy_id;
    c.domains = ns.prioritized_domain;
    auto expected = AddressSet(ns.expected_geoip);
    if (!expected)
      return Error::New(kCaller, "failed to create client")
          .Base(Error::New(kCaller, "failed to create expected ip matcher").Base(expected.error()).AtWarning());
    auto unexpected = AddressSet(ns.unexpected_geoip);
    if (!unexpected)
      return Error::New(kCaller, "failed to create client")
          .Base(Error::New(kCaller, "failed to create unexpected ip matcher").Base(unexpected.error()).AtWarning());
    c.expected = std::move(*expected);
    c.unexpected = std::move(*unexpected);
    c.act_prior = ns.act_prior;
    c.act_unprior = ns.act_unprior;
    o.clients.push_back(std::move(c));
  }
  return std::make_shared<DNS>(std::move(o));
}

Status Register() {
  // The record type is registered before the creator, and an error there stops registration.
  if (auto err = common::serial::RegisterRecord<Config>()) return err;
  return common::RegisterConfig<Config>([](const common::ValueContext& ctx, Config& config) -> Result<std::shared_ptr<common::Object>> {
    // Servers asked through the routing dispatcher dial through the instance's dispatcher.
    bool needs_dispatcher = false;
    // Entries whose address fails to parse are skipped in this scan; New reports them when it
    // parses them again.
    for (const auto& ns : config.name_server)
      if (auto a = ParseServerAddress(ns.address, ns.port); a && Routed(*a)) needs_dispatcher = true;
    RoutedDialFactory routed;
    if (needs_dispatcher) {
      // The factory captures this ref rather than a dispatcher. Each dial reads the ref at call
      // time, and DialRouted fails while the ref is empty.
      auto ref = std::make_shared<DispatcherRef>();
      if (Status err = core::RequireFeatures(ctx, [ref](std::shared_ptr<features::routing::Dispatcher> d) { ref->set(d); }))
        return err;
      common::ValueContext engine = ctx;
      routed = [ref, engine](const std::string& tag) { return RoutedDial(ref, tag, engine); };
    }
    std::shared_ptr<NameServer> fake;
    // Only the first "fakedns" entry makes a server, and every client shares it through
    // ServerOptions.
    for (const auto& ns : config.name_server) {
      auto where = ParseServerAddress(ns.address, ns.port);
      if (!where || where->kind != ServerAddress::kFakeDNS) continue;
      auto s = fakedns::NewServer(ctx);
      if (!s) return s.error();
      fake = *s;
      break;
    }
    auto d = New(config, std::move(routed), fake);
    if (!d) return d.error();
    return std::shared_ptr<common::Object>(*d);
  });
}

}  // namespace vexlo::app::dns
