/*
 * Turns the "routing" section into the router's record. BuildRouterConfig decodes the section into
 * plain JSON structs, maps the domain strategy, then builds each rule with BuildRule and each
 * balancer with BuildBalancer, and stops at the first failure. Each rule expands its domain
 * entries through ParseDomainRule and its IP entries through ToCidrList. Both read geodata files
 * through one Loader that every rule of the section shares. ParseDuration parses the leastload
 * balancer's duration fields, and RegisterRouterBuilder puts BuildRouterConfig into the extension
 * table as a typed-message builder.
 */
#include "infra/conf/router.h"

#include <re2/re2.h>

#include <cmath>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/extensions.h"

namespace vexlo::infra::conf {

namespace {

using common::geodata::Domain;
using common::geodata::GeoIP;
using common::geodata::Loader;

Error fail(std::string message) { return Error::New(kPackage, std::move(message)); }

// Only ASCII a to z are changed. Any other byte, including every byte of a multibyte UTF-8
// character, is copied as it is.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "FILE:CODE" split in exactly two parts.
std::optional<std::pair<std::string, std::string>> SplitResource(std::string_view rest) {
  size_t colon = rest.find(':');
  // Exactly one colon is required, so "a:b:c" and "ab" are both rejected. Empty sides pass here
  // and are checked by the callers, e.g. "my.dat:cn" gives ("my.dat", "cn").
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// A list of a site file with the attributes after the code: every listed attribute must be
// present on a domain for it to stay.
Result<std::vector<Domain>> LoadSites(Loader& loader, const std::string& file, std::string_view code_with_attrs) {
  // The text before the first '@' is the code, in upper case. Each '@'-separated piece after it is
  // an attribute, in lower case. Empty pieces are dropped, e.g. "google@Ads@@x" gives code
  // "GOOGLE" and attributes {"ads", "x"}.
  size_t at = code_with_attrs.find('@');
  std::string code = upper(code_with_attrs.substr(0, at));
  std::vector<std::string> attrs;
  while (at != std::string_view::npos) {
    size_t next = code_with_attrs.find('@', at + 1);
    // When there is no further '@', the length passed is npos, which takes the rest of the text.
    std::string attr = ToLower(code_with_attrs.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    if (!attr.empty()) attrs.push_back(std::move(attr));
    at = next;
  }
  auto site = loader.Site(file, code);
  if (!site) return site.error();
  std::vector<Domain> out;
  // A domain is kept only if its attribute keys include every requested attribute. With no
  // attributes, every domain of the site is kept.
  for (const auto& d : (*site)->domain) {
    bool keep = true;
    for (const auto& a : attrs) {
      bool has = false;
      for (const auto& da : d.attribute) has = has || da.key == a;
      keep = keep && has;
    }
    if (keep) out.push_back(d);
  }
  return out;
}

Domain single(Domain::Type type, std::string value) {
  Domain d;
  d.type = type;
  d.value = std::move(value);
  return d;
}

// One address with an optional mask, as a CIDR.
Result<common::geodata::CIDR> ParseCidr(std::string_view entry) {
  size_t slash = entry.find('/');
  // The text before the first '/' is the address, or the whole entry when there is no '/'.
  std::string_view ip_text = entry.substr(0, slash);
  auto addr = common::net::ParseAddress(ip_text);
  // Only literal addresses are accepted. Text that parses as a domain name is rejected.
  if (addr.IsDomain()) return fail("unsupported address for router: " + std::string(entry));
  // The mask limit comes from how the text is written (with a ':' or not), not from the family the
  // parser returns.
  bool written_v6 = ip_text.find(':') != std::string_view::npos;
  uint32_t bits = written_v6 ? 128 : 32;
  uint32_t mask = bits;
  if (slash != std::string_view::npos) {
    std::string_view m = entry.substr(slash + 1);
    uint64_t v = 0;
    bool ok = !m.empty() && m.size() <= 3;
    for (char c : m) {
      ok = ok && c >= '0' && c <= '9';
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || v > bits) return fail("invalid network mask for router: " + std::string(m));
    mask = static_cast<uint32_t>(v);
  }
  auto bytes = addr.IP();
  common::geodata::CIDR c;
  c.ip.assign(bytes.begin(), bytes.end());
  // Here the text was written with ':' but the parser returned an IPv4 address. A mask of 96 or
  // more becomes an IPv4 prefix, e.g. "/104" gives 4 address bytes with prefix 8, and no mask
  // (128) gives 32. A smaller mask rebuilds the 16-byte mapped form and keeps the mask unchanged.
  if (written_v6 && addr.IsIPv4()) {  // an IPv4-mapped address
    if (mask < 96) {
      c.ip.assign(16, 0);
      c.ip[10] = c.ip[11] = 0xff;
      std::copy(bytes.begin(), bytes.end(), c.ip.begin() + 12);
    } else {
      mask -= 96;
    }
  }
  c.prefix = mask;
  return c;
}

}  // namespace

// The prefixes are tried in this order and the first match wins. An entry with none of them
// becomes a plain keyword. For the single-value prefixes, the text after the prefix is kept
// verbatim, even when it is empty.
Result<std::vector<Domain>> ParseDomainRule(Loader& loader, std::string_view entry) {
  if (entry.empty()) return fail("empty site");
  if (entry.starts_with("geosite:")) {
    std::string_view code = entry.substr(8);
    auto r = LoadSites(loader, "geosite.dat", code);
    // The error names the upper-cased code without its "@" attributes.
    if (!r) return fail("failed to load geosite: " + upper(code.substr(0, code.find('@')))).Base(r.error());
    return r;
  }
  for (std::string_view prefix : {"ext:", "ext-domain:"}) {
    if (!entry.starts_with(prefix)) continue;
    auto kv = SplitResource(entry.substr(prefix.size()));
    if (!kv) return fail("invalid external resource: " + std::string(entry));
    auto r = LoadSites(loader, kv->first, kv->second);
    if (!r) return fail("failed to load external sites: " + kv->second + " from " + kv->first).Base(r.error());
    return r;
  }
  if (entry.starts_with("regexp:")) return std::vector{single(Domain::Type::Regex, std::string(entry.substr(7)))};
  if (entry.starts_with("domain:")) return std::vector{single(Domain::Type::Domain, std::string(entry.substr(7)))};
  if (entry.starts_with("full:")) return std::vector{single(Domain::Type::Full, std::string(entry.substr(5)))};
  if (entry.starts_with("keyword:")) return std::vector{single(Domain::Type::Plain, std::string(entry.substr(8)))};
  if (entry.starts_with("dotless:")) {
    std::string_view text = entry.substr(8);
    // An empty text matches any name that has no dot.
    if (text.empty()) return std::vector{single(Domain::Type::Regex, "^[^.]*$")};
    if (text.find('.') != std::string_view::npos)
      return fail("substr in dotless rule should not contain a dot: " + std::string(text));
    // The text is matched literally: its regular-expression characters are escaped.
    std::string quoted = re2::RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
    // For example, "dotless:ab" becomes "^[^.]*ab[^.]*$": a name with no dot that contains "ab".
    return std::vector{single(Domain::Type::Regex, "^[^.]*" + quoted + "[^.]*$")};
  }
  return std::vector{single(Domain::Type::Plain, std::string(entry))};
}

// Named lists are returned in entry order. All plain addresses are gathered into one unnamed list,
// which is appended last and only when it is not empty.
Result<app::router::GeoIPList> ToCidrList(Loader& loader, const std::vector<std::string>& entries) {
  app::router::GeoIPList named;
  auto inline_list = std::make_shared<GeoIP>();
  for (const auto& entry : entries) {
    if (entry.starts_with("geoip:")) {
      std::string code = entry.substr(6);
      if (code.empty()) return fail("empty country name in rule");
      // A leading '!' sets reverse matching. "geoip:" and "geoip:!" both fail as an empty name.
      bool reverse = code.starts_with('!');
      if (reverse) code = code.substr(1);
      if (code.empty()) return fail("empty country name in rule");
      auto list = loader.IP("geoip.dat", upper(code));
      if (!list) return fail("failed to load GeoIP: " + code).Base(list.error());
      auto g = std::make_shared<GeoIP>(**list);
      g->country_code = upper(code);
      g->reverse_match = reverse;
      g->file = "geoip.dat";
      named.push_back(std::move(g));
      continue;
    }
    bool ext = false;
    // The ext flag marks the entry as consumed by a prefix, so it is not parsed as an address
    // below.
    for (std::string_view prefix : {"ext:", "ext-ip:"}) {
      if (ext || !entry.starts_with(prefix)) continue;
      ext = true;
      auto kv = SplitResource(std::string_view(entry).substr(prefix.size()));
      if (!kv) return fail("invalid external resource: " + entry);
      auto [file, code] = *kv;
      if (file.empty() || code.empty()) return fail("empty filename or empty country in rule");
      bool reverse = code.starts_with('!');
      if (reverse) code = code.substr(1);
      if (code.empty()) return fail("empty filename or empty country in rule");
      auto list = loader.IP(file, upper(code));
      if (!list) return fail("failed to load IPs: " + code + " from " + file).Base(list.error());
      auto g = std::make_shared<GeoIP>(**list);
      // The file is joined into the code, e.g. "ext:my.dat:!cn" gives country code "MY.DAT_CN"
      // with reverse_match set.
      g->country_code = upper(file + "_" + code);
      g->reverse_match = reverse;
      g->file = file;
      named.push_back(std::move(g));
    }
    if (ext) continue;
    // Any entry without a known prefix must be an address with an optional mask.
    auto cidr = ParseCidr(entry);
    if (!cidr) return fail("invalid IP: " + entry).Base(cidr.error());
    inline_list->cidr.push_back(std::move(*cidr));
  }
  if (!inline_list->cidr.empty()) named.push_back(std::move(inline_list));
  return named;
}

// Reads a sequence of number and unit pairs and adds them up. A leading sign applies to the whole
// total. A bare "0" is the only value allowed without a unit. For example, "1h2m" is 3600e9 +
// 120e9 = 3.72e12 ns, and "-1.5s" is -1.5e9.
std::optional<int64_t> ParseDuration(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return 0;
  double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    bool digits = false, dot = false;
    // Takes digits with at most one dot. A lone "." fails because it has no digit, while ".5s" is
    // read as 0.5 seconds.
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || (text[i] == '.' && !dot))) {
      dot = dot || text[i] == '.';
      digits = digits || text[i] != '.';
      ++i;
    }
    if (!digits) return std::nullopt;
    double value = std::strtod(std::string(text.substr(0, i)).c_str(), nullptr);
    text.remove_prefix(i);
    // "ms" must be tried before "m", or "5ms" would be read as 5 minutes followed by a stray "s".
    static const std::pair<std::string_view, double> units[] = {
        {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
    double unit = 0;
    for (const auto& [name, scale] : units) {
      if (text.starts_with(name)) {
        unit = scale;
        text.remove_prefix(name.size());
        break;
      }
    }
    // A number with no unit after it, or with an unknown unit, fails the whole text.
    if (unit == 0) return std::nullopt;
    total += value * unit;
    // The check runs after each pair is added, which keeps the total within the int64 range before
    // it is converted.
    if (total > 9.2e18) return std::nullopt;
  }
  // The total is rounded to the nearest whole nanosecond.
  return static_cast<int64_t>(std::llround(negative ? -total : total));
}

namespace {

struct WebhookJSON {
  std::string url;
  uint32_t deduplication = 0;
  std::map<std::string, std::string> headers;
};
Status DecodeValue(Decoder& d, const common::json::Value& v, WebhookJSON& out) {
  return ObjectReader(d, v)("url", out.url)("deduplication", out.deduplication)("headers", out.headers).Done();
}

// A duration: a JSON string such as "300ms"; anything else fails.
struct Duration {
  int64_t ns = 0;
};
// A value that is not a string, or a string ParseDuration rejects, fails with the raw JSON text in
// the message.
Status DecodeValue(Decoder& d, const common::json::Value& v, Duration& out) {
  std::optional<int64_t> ns;
  if (v.IsString()) ns = ParseDuration(v.text());
  if (!ns) return Error::New(kPackage, "invalid duration: " + d.Raw(v));
  out.ns = *ns;
  return {};
}

struct RuleJSON {
  std::string rule_tag, outbound_tag, balancer_tag;
  // "domain" and "domains" are both read, and their entries are joined. "sourceIP" is used over
  // "source" when both are given.
  std::optional<StringList> domain, domains, ip, source_ip, source, user, inbound_tag, protocol, local_ip, process;
  std::optional<PortList> port, source_port, vless_route, local_port;
  std::optional<NetworkList> network;
  std::optional<std::map<std::string, std::string>> attrs;
  std::optional<WebhookJSON> webhook;
};
Status DecodeValue(Decoder& d, const common::json::Value& v, RuleJSON& r) {
  return ObjectReader(d, v)("ruleTag", r.rule_tag)("outboundTag", r.outbound_tag)("balancerTag", r.balancer_tag)(
             "domain", r.domain)("domains", r.domains)("ip", r.ip)("port", r.port)("network", r.network)(
             "sourceIP", r.source_ip)("source", r.source)("sourcePort", r.source_port)("user", r.user)(
             "vlessRoute", r.vless_route)("inboundTag", r.inbound_tag)("protocol", r.protocol)("attrs", r.attrs)(
             "localIP", r.local_ip)("localPort", r.local_port)("process", r.process)("webhook", r.webhook)
      .Done();
}

struct CostJSON {
  app::router::StrategyWeight w;
};

struct LeastLoadJSON {
  std::vector<CostJSON> costs;
  std::vector<Duration> baselines;
  int32_t expected = 0;
  std::optional<Duration> max_rtt;
  double tolerance = 0;
};
// "value" may be any JSON number. It is narrowed to float, and it is 0 when absent.
Status DecodeValue(Decoder& d, const common::json::Value& v, CostJSON& c) {
  auto& w = c.w;
  double value = 0;
  ObjectReader r(d, v);
  r("regexp", w.regexp)("match", w.match);
  if (const auto* m = r.Find("value")) {
    if (!m->IsNumber()) return d.Mismatch(*m, "a number");
    value = m->AsDouble();
  }
  w.value = static_cast<float>(value);
  return r.Done();
}
Status DecodeValue(Decoder& d, const common::json::Value& v, LeastLoadJSON& l) {
  ObjectReader r(d, v);
  r("costs", l.costs)("baselines", l.baselines)("expected", l.expected)("maxRTT", l.max_rtt);
  // Any JSON number is read here, and BuildRule's balancer step later clamps it into 0..1.
  if (const auto* m = r.Find("tolerance")) {
    if (!m->IsNumber()) return d.Mismatch(*m, "a number");
    l.tolerance = m->AsDouble();
  }
  return r.Done();
}

struct StrategyJSON {
  std::string type;
  std::optional<RawJSON> settings;
};
Status DecodeValue(Decoder& d, const common::json::Value& v, StrategyJSON& s) {
  return ObjectReader(d, v)("type", s.type)("settings", s.settings).Done();
}

struct BalancerJSON {
  std::string tag;
  std::optional<StringList> selector;
  std::optional<StrategyJSON> strategy;
  std::string fallback_tag;
};
Status DecodeValue(Decoder& d, const common::json::Value& v, BalancerJSON& b) {
  return ObjectReader(d, v)("tag", b.tag)("selector", b.selector)("strategy", b.strategy)("fallbackTag", b.fallback_tag)
      .Done();
}

struct RouterJSON {
  std::optional<std::string> domain_strategy;
  std::vector<RawJSON> rules;
  std::vector<BalancerJSON> balancers;
};
Status DecodeValue(Decoder& d, const common::json::Value& v, RouterJSON& r) {
  return ObjectReader(d, v)("domainStrategy", r.domain_strategy)("rules", r.rules)("balancers", r.balancers).Done();
}

// "outboundTag" wins when both tags are set, and a rule with neither tag fails.
Result<app::router::RoutingRule> BuildRule(Decoder& d, Loader& loader, const RawJSON& raw) {
  RuleJSON j;
  if (auto err = Decode(d, raw.value, j)) return fail("invalid router rule").Base(err);
  app::router::RoutingRule r;
  r.rule_tag = j.rule_tag;
  if (!j.outbound_tag.empty()) {
    r.tag = j.outbound_tag;
  } else if (!j.balancer_tag.empty()) {
    r.balancing_tag = j.balancer_tag;
  } else {
    return fail("neither outboundTag nor balancerTag is specified in routing rule");
  }
  // The entries of "domain" come first, then those of "domains". Each entry may expand into many
  // domains.
  for (const auto* list : {&j.domain, &j.domains}) {
    if (!*list) continue;
    for (const auto& entry : (*list)->items) {
      auto parsed = ParseDomainRule(loader, entry);
      if (!parsed) return fail("failed to parse domain rule: " + entry).Base(parsed.error());
      r.domain.insert(r.domain.end(), std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
    }
  }
  const std::pair<const std::optional<StringList>*, app::router::GeoIPList*> ips[] = {
      {&j.ip, &r.geoip}, {j.source_ip ? &j.source_ip : &j.source, &r.source_geoip}, {&j.local_ip, &r.local_geoip}};
  for (const auto& [list, out] : ips) {
    if (!*list) continue;
    auto built = ToCidrList(loader, (*list)->items);
    // Errors from ToCidrList are returned without an added rule message.
    if (!built) return built.error();
    *out = std::move(*built);
  }
  const std::pair<const std::optional<PortList>*, std::optional<common::net::PortList>*> ports[] = {
      {&j.port, &r.port_list},
      {&j.source_port, &r.source_port_list},
      {&j.local_port, &r.local_port_list},
      {&j.vless_route, &r.vless_route_list}};
  // Only the port lists given in the JSON are set. The others stay empty optionals.
  for (const auto& [list, out] : ports)
    if (*list) *out = (*list)->Build();
  if (j.network) r.networks = j.network->items;
  if (j.user) r.user_email = j.user->items;
  if (j.inbound_tag) r.inbound_tag = j.inbound_tag->items;
  if (j.protocol) r.protocol = j.protocol->items;
  if (j.attrs) r.attributes = *j.attrs;
  // An empty "process" list counts as absent, and a webhook counts only when it has a non-empty
  // url.
  if (j.process && !j.process->items.empty()) r.process = j.process->items;
  if (j.webhook && !j.webhook->url.empty())
    r.webhook = app::router::WebhookConfig{j.webhook->url, j.webhook->deduplication, j.webhook->headers};
  return r;
}

// A balancer needs a tag and at least one selector. The strategy type is case-insensitive, and an
// empty or missing type means "random".
Result<app::router::BalancingRule> BuildBalancer(Decoder& d, const BalancerJSON& j) {
  if (j.tag.empty()) return fail("empty balancer tag");
  if (!j.selector || j.selector->items.empty()) return fail("empty selector list");
  app::router::BalancingRule b;
  b.tag = j.tag;
  b.outbound_selector = j.selector->items;
  b.fallback_tag = j.fallback_tag;
  std::string type = j.strategy ? ToLower(j.strategy->type) : "";
  if (type.empty()) type = "random";
  if (type != "random" && type != "roundrobin" && type != "leastping" && type != "leastload")
    return fail("unknown balancing strategy: " + (j.strategy ? j.strategy->type : std::string()));
  b.strategy = type;
  if (type == "leastload") {
    LeastLoadJSON l;
    // Only "leastload" reads "settings", using a Decoder over the settings' own document. Settings
    // given for any other type are ignored.
    if (j.strategy->settings) {
      Decoder sd(j.strategy->settings->doc);
      if (auto err = Decode(sd, j.strategy->settings->value, l)) return fail("failed to parse to strategy config.").Base(err);
    }
    app::router::StrategyLeastLoadConfig c;
    for (const auto& cost : l.costs) c.costs.push_back(cost.w);
    // Baselines that are not positive are dropped. "expected" and "maxRTT" are floored at 0, and
    // tolerance is clamped, e.g. 1.7 becomes 1.0 and -0.2 becomes 0.
    for (const auto& base : l.baselines)
      if (base.ns > 0) c.baselines.push_back(base.ns);
    c.expected = std::max(0, l.expected);
    c.max_rtt = l.max_rtt ? std::max<int64_t>(0, l.max_rtt->ns) : 0;
    c.tolerance = static_cast<float>(std::clamp(l.tolerance, 0.0, 1.0));
    b.strategy_settings = std::move(c);
  }
  (void)d;
  return b;
}

}  // namespace

// "domainStrategy" is matched without regard to case, e.g. "IPIfNonMatch" is read as
// "ipifnonmatch". An absent or empty value means AsIs.
Result<app::router::Config> BuildRouterConfig(const RawJSON& section) {
  Decoder d(section.doc);
  RouterJSON j;
  if (auto err = Decode(d, section.value, j)) return err;
  app::router::Config c;
  std::string strategy = j.domain_strategy ? ToLower(*j.domain_strategy) : "";
  if (strategy.empty() || strategy == "asis") {
    c.domain_strategy = app::router::DomainStrategy::AsIs;
  } else if (strategy == "ipifnonmatch") {
    c.domain_strategy = app::router::DomainStrategy::IpIfNonMatch;
  } else if (strategy == "ipondemand") {
    c.domain_strategy = app::router::DomainStrategy::IpOnDemand;
  } else {
    // The error quotes the strategy as written.
    return fail("unknown domainStrategy: " + *j.domain_strategy);
  }
  Loader loader;
  for (const auto& raw : j.rules) {
    auto rule = BuildRule(d, loader, raw);
    // Rule errors are wrapped as "invalid field rule", while balancer errors below are returned as
    // they are.
    if (!rule) return fail("invalid field rule").Base(rule.error());
    c.rule.push_back(std::move(*rule));
  }
  for (const auto& b : j.balancers) {
    auto built = BuildBalancer(d, b);
    if (!built) return built.error();
    c.balancing_rule.push_back(std::move(*built));
  }
  return c;
}

void RegisterRouterBuilder() {
  // The routing extension builds the record and then wraps it as a typed message. A build error is
  // passed through unchanged.
  Extensions().routing = [](const RawJSON& section) -> Result<common::serial::TypedMessage> {
    auto c = BuildRouterConfig(section);
    if (!c) return c.error();
    return common::serial::ToTypedMessage(std::move(*c));
  };
}

}  // namespace vexlo::infra::conf
