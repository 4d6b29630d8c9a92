/*
 * Decodes the dns section and its name servers, then builds app::dns::Config from them. Each
 * server's Build resolves its domain rules and its expected or unexpected IP lists through a
 * geodata Loader. DNSConfig::Build numbers the servers by query policy, so servers with equal
 * settings share an id. The raw hosts object is decoded only at build time into static host
 * entries, with the system hosts appended when asked.
 */
#include "infra/conf/dns.h"

#include <algorithm>
#include <map>

#include "app/dns/system_hosts.h"
#include "infra/conf/router.h"
#include "platform/paths.h"

namespace vexlo::infra::conf {
namespace {

// Trims only spaces and tabs, and lowers only ASCII letters.
std::string LowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

// Domains are kept as written, and IPs are rendered as text.
std::string AddressText(const common::net::Address& a) { return a.IsDomain() ? a.Domain() : a.IPText(); }

Result<std::optional<common::net::Address>> ClientIP(const std::optional<Address>& a) {
  // An absent client IP is a success with no value; a domain is rejected.
  if (!a) return std::optional<common::net::Address>();
  if (!a->address.IsIP()) return Error::New(kPackage, "not an IP address:" + a->address.Domain());
  return std::optional<common::net::Address>(a->address);
}

// The key of a server's query policy: servers with equal keys get equal numbers.
std::string PolicyKey(const NameServerConfig& s) {
  std::string k = "client=" + (s.client_ip ? AddressText(s.client_ip->address) : std::string("none")) + "|";
  k += s.skip_fallback ? "skip=1|" : "skip=0|";
  k += "qs=" + LowerTrim(s.query_strategy) + "|";
  k += "tag=" + LowerTrim(s.tag) + "|";
  // A non-empty expectedIPs wins over expectIPs, matching NameServerConfig::Build.
  const auto& effective = s.expected_ips.empty() ? s.expect_ips : s.expected_ips;
  for (const auto& [name, list] : {std::pair<const char*, const std::vector<std::string>*>{"domains", &s.domains},
                                   {"expected", &effective},
                                   {"expect", &s.expect_ips},
                                   {"unexpected", &s.unexpected_ips}}) {
    std::vector<std::string> items;
    for (const auto& e : *list) items.push_back(LowerTrim(e));
    // Sorted after lowering and trimming, so " B.com" and "b.com", or a reordered list, give the
    // same key.
    std::sort(items.begin(), items.end());
    k += std::string(name) + "=[";
    // A non-empty list replaces its "[" with "=", e.g. domains {"b","a"} add "domains==a,b|",
    // while an empty list adds "domains=[]|".
    if (!items.empty()) {
      k.pop_back();
      k += "=";
      for (size_t i = 0; i < items.size(); ++i) k += (i ? "," : "") + items[i];
      k += "|";
    } else {
      k += "]|";
    }
  }
  return k;
}

// A rule domain as the DNS client matches it: keywords are substrings, domains subdomains.
app::dns::DomainMatchingType MatchingType(common::geodata::Domain::Type t) {
  using D = common::geodata::Domain::Type;
  using M = app::dns::DomainMatchingType;
  switch (t) {
    case D::Plain:
      return M::Keyword;
    case D::Regex:
      return M::Regex;
    case D::Domain:
      return M::Subdomain;
    // Full and every other type match the whole name.
    default:
      return M::Full;
  }
}

// An address list ("*" instead makes the set a preference).
Status AddressList(common::geodata::Loader& loader, const std::vector<std::string>& entries, const char* what,
                   app::dns::GeoIPList& out, bool& act) {
  std::vector<std::string> rest;
  for (const auto& e : entries) {
    // A "*" entry only sets the flag; if nothing else is listed, out is left untouched.
    if (e == "*")
      act = true;
    else
      rest.push_back(e);
  }
  if (rest.empty()) return {};
  auto list = ToCidrList(loader, rest);
  if (!list) {
    std::string text;
    // The message lists every entry, "*" included, e.g. "invalid expected IP rule: [* bad]".
    for (const auto& e : entries) text += (text.empty() ? "[" : " ") + e;
    return Error::New(kPackage, std::string(what) + text + "]").Base(list.error());
  }
  out = std::move(*list);
  return {};
}

Status DecodeHosts(Decoder& d, const RawJSON& raw, std::vector<app::dns::HostConfig>& out) {
  const auto& v = raw.value;
  if (!v.IsObject()) return Error::New(kPackage, "invalid DNS hosts").Base(d.Mismatch(v, "a map of hosts"));
  std::map<std::string, const vexlo::common::json::Value*> sorted;
  // Copying into a std::map visits the keys in sorted order, and when a key appears twice the
  // later one wins.
  for (const auto& m : v.members()) sorted[m.key] = &m.value;
  // One loader serves every key of the hosts object.
  common::geodata::Loader loader;
  for (const auto& [key, value] : sorted) {
    // The patterns of a key: a typed rule, or else the full name as written.
    std::vector<common::geodata::Domain> patterns;
    bool typed = false;
    for (auto [prefix, empty] : std::initializer_list<std::pair<std::string_view, const char*>>{
             {"domain:", "empty domain type of rule: "},
             {"geosite:", "empty geosite rule: "},
             {"regexp:", "empty regexp type of rule: "},
             {"keyword:", "empty keyword type of rule: "},
             {"full:", "empty full domain type of rule: "},
             {"dotless:", nullptr},
             {"ext:", nullptr}}) {
      if (!key.starts_with(prefix)) continue;
      typed = true;
      // Only prefixes that carry a message reject an empty body; a bare "dotless:" or "ext:" goes
      // on to ParseDomainRule.
      if (empty && key.size() == prefix.size()) return Error::New(kPackage, empty + key);
      // The whole key, prefix included, is handed to ParseDomainRule, which may yield several
      // patterns.
      auto parsed = ParseDomainRule(loader, key);
      if (!parsed) return parsed.error();
      patterns = std::move(*parsed);
      break;
    }
    // A key without a known prefix matches its full name only.
    if (!typed) patterns.push_back({common::geodata::Domain::Type::Full, key, {}});
    std::vector<Address> addrs;
    if (value->IsString()) {
      Address a;
      if (auto err = DecodeValue(d, *value, a)) return Error::New(kPackage, "invalid DNS hosts").Base(err);
      addrs.push_back(a);
    } else if (value->IsArray()) {
      if (auto err = DecodeValue(d, *value, addrs)) return Error::New(kPackage, "invalid DNS hosts").Base(err);
    } else {
      // A value that is neither a string nor a list, e.g. a number, is an invalid address.
      return Error::New(kPackage, "invalid DNS hosts").Base(Error::New(kPackage, "invalid address"));
    }
    app::dns::HostConfig h;
    for (const auto& a : addrs) {
      if (a.address.IsDomain()) {
        h.proxied_domain = a.address.Domain();
        h.ip.clear();
        break;
      }
      h.ip.push_back(a.address);
    }
    // Each pattern gets its own copy of the same addresses.
    for (const auto& p : patterns) {
      h.type = MatchingType(p.type);
      h.domain = p.value;
      out.push_back(h);
    }
  }
  return {};
}

}  // namespace

app::dns::QueryStrategy ParseQueryStrategy(std::string_view text) {
  using S = app::dns::QueryStrategy;
  std::string t = LowerTrim(text);
  for (const char* s : {"useip4", "useipv4", "use_ip4", "use_ipv4", "use_ip_v4", "use-ip4", "use-ipv4", "use-ip-v4"})
    if (t == s) return S::USE_IP4;
  for (const char* s : {"useip6", "useipv6", "use_ip6", "use_ipv6", "use_ip_v6", "use-ip6", "use-ipv6", "use-ip-v6"})
    if (t == s) return S::USE_IP6;
  for (const char* s : {"usesys", "usesystem", "use_sys", "use_system", "use-sys", "use-system"})
    if (t == s) return S::USE_SYS;
  // Anything not listed above, the empty string included, falls back to USE_IP.
  return S::USE_IP;
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, NameServerConfig& out) {
  // The string form sets only the address; every other field keeps its value.
  if (v.IsString()) {
    Address a;
    if (auto err = DecodeValue(d, v, a)) return err;
    out.address = a;
    return {};
  }
  // Null here is also an error; list decoding skips nulls before they reach this point.
  if (!v.IsObject()) return Error::New(kPackage, "failed to parse name server: " + d.Raw(v));
  return ObjectReader(d, v)("address", out.address)("clientIp", out.client_ip)("port", out.port)(
             "skipFallback", out.skip_fallback)("domains", out.domains)("expectedIPs", out.expected_ips)(
             "expectIPs", out.expect_ips)("unexpectedIPs", out.unexpected_ips)("queryStrategy", out.query_strategy)(
             "tag", out.tag)("timeoutMs", out.timeout_ms)("disableCache", out.disable_cache)(
             "serveStale", out.serve_stale)("serveExpiredTTL", out.serve_expired_ttl)("finalQuery", out.final_query)
      .Done();
}

Result<app::dns::NameServerConfig> NameServerConfig::Build() const {
  // A server given as an object without "address" fails here, not while decoding.
  if (!address) return Error::New(kPackage, "NameServer address is not specified.");
  app::dns::NameServerConfig c;
  c.address = AddressText(address->address);
  c.port = port;
  auto ip = ClientIP(client_ip);
  if (!ip) return ip.error();
  c.client_ip = *ip;
  common::geodata::Loader loader;
  for (const auto& entry : domains) {
    auto parsed = ParseDomainRule(loader, entry);
    if (!parsed) return Error::New(kPackage, "invalid domain rule: " + entry).Base(parsed.error());
    for (const auto& p : *parsed) c.prioritized_domain.push_back({MatchingType(p.type), p.value});
    // Each entry is kept with the number of patterns it produced, e.g. an entry that expands to
    // three domains records 3.
    c.original_rules.push_back({entry, uint32_t(parsed->size())});
  }
  const auto& expected = expected_ips.empty() ? expect_ips : expected_ips;
  if (auto err = AddressList(loader, expected, "invalid expected IP rule: ", c.expected_geoip, c.act_prior)) return err;
  if (auto err = AddressList(loader, unexpected_ips, "invalid unexpected IP rule: ", c.unexpected_geoip, c.act_unprior))
    return err;
  c.skip_fallback = skip_fallback;
  c.query_strategy = ParseQueryStrategy(query_strategy);
  c.tag = tag;
  c.timeout_ms = timeout_ms;
  c.disable_cache = disable_cache;
  c.serve_stale = serve_stale;
  c.serve_expired_ttl = serve_expired_ttl;
  c.final_query = final_query;
  return c;
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, DNSConfig& out) {
  ObjectReader r(d, v);
  r("servers", out.servers)("clientIp", out.client_ip)("tag", out.tag)("queryStrategy", out.query_strategy)(
      "disableCache", out.disable_cache)("serveStale", out.serve_stale)("serveExpiredTTL", out.serve_expired_ttl)(
      "disableFallback", out.disable_fallback)("disableFallbackIfMatch", out.disable_fallback_if_match)(
      "enableParallelQuery", out.enable_parallel_query)("useSystemHosts", out.use_system_hosts);
  // Kept raw and decoded only in Build, which needs the section's document.
  if (const auto* h = r.Find("hosts")) out.hosts = d.Keep(*h);
  return r.Done();
}

// Uses the platform's system hosts path; the overload below takes the path explicitly.
Result<app::dns::Config> DNSConfig::Build() const { return Build(platform::SystemHostsPath()); }

Result<app::dns::Config> DNSConfig::Build(const std::string& system_hosts) const {
  app::dns::Config c;
  c.query_strategy = ParseQueryStrategy(query_strategy);
  c.tag = tag;
  c.disable_cache = disable_cache;
  c.serve_stale = serve_stale;
  c.serve_expired_ttl = serve_expired_ttl;
  c.disable_fallback = disable_fallback;
  c.disable_fallback_if_match = disable_fallback_if_match;
  c.enable_parallel_query = enable_parallel_query;
  auto ip = ClientIP(client_ip);
  if (!ip) return ip.error();
  c.client_ip = *ip;
  std::map<std::string, uint32_t> policies;
  for (const auto& s : servers) {
    auto ns = s.Build();
    if (!ns) return Error::New(kPackage, "failed to build nameserver").Base(ns.error());
    // The first server with a given key gets the next id, and later equal ones reuse it: servers
    // A, B and A' with A's settings get 1, 2 and 1.
    auto [it, added] = policies.emplace(PolicyKey(s), uint32_t(policies.size() + 1));
    ns->policy_id = it->second;
    c.name_server.push_back(std::move(*ns));
  }
  if (hosts) {
    // A decoder over the hosts' own document, so mismatch offsets point into that text.
    Decoder d(hosts->doc);
    if (auto err = DecodeHosts(d, *hosts, c.static_hosts)) return Error::New(kPackage, "failed to build hosts").Base(err);
  }
  if (use_system_hosts) {
    // Appended after the configured hosts.
    auto system = app::dns::ReadSystemHosts(system_hosts);
    // A failure to read the system hosts fails the whole build.
    if (!system) return system.error();
    c.static_hosts.insert(c.static_hosts.end(), std::make_move_iterator(system->begin()),
                          std::make_move_iterator(system->end()));
  }
  return c;
}

Result<common::serial::TypedMessage> BuildDNS(const RawJSON& section) {
  Decoder d(section.doc);
  DNSConfig c;
  // A null section decodes to the defaults of DNSConfig.
  if (auto err = Decode(d, section.value, c)) return err;
  auto built = c.Build();
  if (!built) return built.error();
  return common::serial::ToTypedMessage(std::move(*built));
}

}  // namespace vexlo::infra::conf
