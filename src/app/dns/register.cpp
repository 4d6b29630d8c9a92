#include "app/dns/register.h"

#include "app/dns/config.h"
#include "app/dns/dns.h"
#include "app/dns/fakedns/fakedns.h"
#include "common/registry.h"

namespace vexlo::app::dns {
namespace {

constexpr std::string_view kCaller = "app/dns";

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

}  // namespace

Result<std::shared_ptr<DNS>> New(const Config& config, std::shared_ptr<NameServer> fake_dns) {
  DNS::Options o;
  o.families = Families(config.query_strategy);
  std::vector<HostMapping> hosts;
  for (const auto& h : config.static_hosts) hosts.push_back({h.domain, h.ip, h.proxied_domain});
  auto table = StaticHosts::Make(hosts);
  if (!table) return Error::New(kCaller, "failed to create hosts").Base(table.error());
  o.hosts = std::move(*table);
  o.parallel = config.enable_parallel_query;
  o.disable_fallback = config.disable_fallback;
  for (const auto& ns : config.name_server) {
    ClientConfig c;
    c.families = o.families;
    if (ns.query_strategy == QueryStrategy::USE_IP4) c.families.ipv6_enable = false;
    if (ns.query_strategy == QueryStrategy::USE_IP6) c.families.ipv4_enable = false;
    if (!c.families.ipv4_enable && !c.families.ipv6_enable)
      return Error::New(kCaller, "no QueryStrategy available for " + ns.address);
    auto where = ParseServerAddress(ns.address, ns.port);
    if (!where) return Error::New(kCaller, "failed to create client").Base(where.error());
    // Servers asked through the routing dispatcher come with the dispatcher's dial; until then
    // only the directly dialled kinds are built, so that no query leaves outside the routes.
    bool direct = where->kind == ServerAddress::kLocalhost || where->kind == ServerAddress::kFakeDNS || where->local;
    if (!direct)
      return Error::New(kCaller, "failed to create client")
          .Base(Error::New(kCaller, "name server " + ns.address +
                                        " asked through the routing dispatcher: not supported by this build "
                                        "(use the \"+local\" form)"));
    ServerOptions so;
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
    c.skip_fallback = ns.skip_fallback;
    c.timeout = std::chrono::milliseconds(ns.timeout_ms ? ns.timeout_ms : 4000);
    c.final_query = ns.final_query;
    c.policy_id = ns.policy_id;
    o.clients.push_back(std::move(c));
  }
  return std::make_shared<DNS>(std::move(o));
}

Status Register() {
  if (auto err = common::serial::RegisterRecord<Config>()) return err;
  return common::RegisterConfig<Config>([](const common::ValueContext& ctx, Config& config) -> Result<std::shared_ptr<common::Object>> {
    std::shared_ptr<NameServer> fake;
    for (const auto& ns : config.name_server) {
      auto where = ParseServerAddress(ns.address, ns.port);
      if (!where || where->kind != ServerAddress::kFakeDNS) continue;
      auto s = fakedns::NewServer(ctx);
      if (!s) return s.error();
      fake = *s;
      break;
    }
    auto d = New(config, fake);
    if (!d) return d.error();
    return std::shared_ptr<common::Object>(*d);
  });
}

}  // namespace vexlo::app::dns
