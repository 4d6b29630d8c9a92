/*
 * Turns a routing rule's fields into a chain of Condition objects, one per non-empty field, and
 * defines the matcher for each kind of field. BuildCondition adds them in a fixed order: cheap
 * field checks first, then IP sets, the domain group and finally the process owner. The router
 * tests them in that order until one fails. Most matchers answer straight from the Context. The
 * target-IP matcher reports its own kind so the router can resolve the domain first, and the
 * process matcher splits into Prepare and Matches so the owner look-up can run elsewhere. Invalid
 * attribute patterns and IP lists fail the whole rule; bad user regexes, unsupported domain types
 * and rejected domain patterns are dropped instead.
 */
#include "app/router/condition.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>

#include "common/errors/logging.h"
#include "common/geodata/ipset.h"
#include "common/strmatcher/matchers.h"
#include "common/strmatcher/mph_matcher.h"
#include "platform/find_process.h"

namespace vexlo::app::router {

namespace {

constexpr std::string_view kPackage = "app/router";
using features::routing::Context;
namespace strmatcher = common::strmatcher;

// Copies the list without empty strings, so a field whose entries are all empty gets no matcher
// rather than one that can never match.
std::vector<std::string> NonEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (!s.empty()) out.push_back(s);
  return out;
}

class InboundTagMatcher final : public Condition {
 public:
  explicit InboundTagMatcher(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  bool Apply(const Context& ctx) const override {
    std::string tag = ctx.GetInboundTag();
    // A connection without an inbound tag never matches, even when the tag list is non-empty; the
    // check is a linear scan over the configured tags.
    return !tag.empty() && std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
  }

 private:
  std::vector<std::string> tags_;
};

class NetworkMatcher final : public Condition {
 public:
  // Sets one bit per configured network; values outside 0..7 do not fit the bitset and are
  // dropped.
  explicit NetworkMatcher(const std::vector<common::net::Network>& list) {
    for (auto n : list)
      if (static_cast<int>(n) >= 0 && static_cast<int>(n) < 8) bits_.set(static_cast<size_t>(n));
  }
  bool Apply(const Context& ctx) const override {
    int n = static_cast<int>(ctx.GetNetwork());
    // A context network outside the same 0..7 range never matches.
    return n >= 0 && n < 8 && bits_.test(static_cast<size_t>(n));
  }

 private:
  std::bitset<8> bits_;
};

class ProtocolMatcher final : public Condition {
 public:
  explicit ProtocolMatcher(std::vector<std::string> p) : prefixes_(std::move(p)) {}
  // Matches when the context protocol starts with any configured prefix, so a prefix also accepts
  // longer names that begin with it; an empty protocol never matches.
  bool Apply(const Context& ctx) const override {
    std::string p = ctx.GetProtocol();
    if (p.empty()) return false;
    for (const auto& prefix : prefixes_)
      if (p.starts_with(prefix)) return true;
    return false;
  }

 private:
  std::vector<std::string> prefixes_;
};

enum class PortOf { Target, Source, Local, VlessRoute };

class PortMatcher final : public Condition {
 public:
  PortMatcher(const common::net::PortList& list, PortOf of) : list_(list), of_(of) {}
  bool Apply(const Context& ctx) const override {
    // Picks which of the context's ports to test; anything other than Target, Source and Local
    // reads the VLESS route value, compared against the same port ranges.
    common::net::Port p = of_ == PortOf::Target   ? ctx.GetTargetPort()
                          : of_ == PortOf::Source ? ctx.GetSourcePort()
                          : of_ == PortOf::Local  ? ctx.GetLocalPort()
                                                  : ctx.GetVlessRoute();
    // Any range containing the port is enough; a present but empty port list has no range and so
    // never matches.
    for (const auto& r : list_.range)
      if (r.Contains(p)) return true;
    return false;
  }

 private:
  common::net::PortList list_;
  PortOf of_;
};

class UserMatcher final : public Condition {
 public:
  explicit UserMatcher(const std::vector<std::string>& users) {
    for (const auto& u : users) {
      // Entries with the regexp: prefix become RE2 patterns with the seven-character prefix cut
      // off. Patterns that fail to compile are left out without a message, since Quiet suppresses
      // RE2's own logging. All other entries are compared as exact strings.
      if (u.starts_with("regexp:")) {
        auto re = std::make_unique<re2::RE2>(u.substr(7), re2::RE2::Quiet);
        if (re->ok()) patterns_.push_back(std::move(re));
      } else {
        plain_.push_back(u);
      }
    }
  }
  bool Apply(const Context& ctx) const override {
    std::string user = ctx.GetUser();
    if (user.empty()) return false;
    // Exact names are tried before patterns; PartialMatch accepts a hit anywhere in the user
    // string unless the pattern anchors itself.
    if (std::find(plain_.begin(), plain_.end(), user) != plain_.end()) return true;
    for (const auto& re : patterns_)
      if (re2::RE2::PartialMatch(user, *re)) return true;
    return false;
  }

 private:
  std::vector<std::string> plain_;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

class AttributeMatcher final : public Condition {
 public:
  // Unlike the user matcher, one pattern that fails to compile rejects the whole rule with an
  // error naming its key. Keys are lower-cased here and again on each look-up, so key case never
  // matters.
  static Result<std::unique_ptr<AttributeMatcher>> New(const std::map<std::string, std::string>& attrs) {
    auto m = std::unique_ptr<AttributeMatcher>(new AttributeMatcher);
    for (const auto& [key, pattern] : attrs) {
      auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
      if (!re->ok()) return Error::New(kPackage, "invalid attribute pattern for " + key + ": " + re->error());
      m->attrs_.emplace_back(strmatcher::ToLowerAscii(key), std::move(re));
    }
    return m;
  }
  bool Apply(const Context& ctx) const override {
    auto attrs = ctx.GetAttributes();
    if (attrs.empty()) return false;
    // If two context keys differ only in case, emplace keeps the one std::map visits first.
    std::map<std::string, std::string> lower;
    for (auto& [k, v] : attrs) lower.emplace(strmatcher::ToLowerAscii(k), v);
    for (const auto& [key, re] : attrs_) {
      auto it = lower.find(key);
      if (it == lower.end() || !re2::RE2::PartialMatch(it->second, *re)) return false;
    }
    return true;
  }

 private:
  AttributeMatcher() = default;
  std::vector<std::pair<std::string, std::unique_ptr<re2::RE2>>> attrs_;
};

enum class IPOf { Target, Source, Local };

class IPMatcher final : public Condition {
 public:
  IPMatcher(std::unique_ptr<common::geodata::GeoIPMatcher> m, IPOf of) : m_(std::move(m)), of_(of) {}
  bool Apply(const Context& ctx) const override {
    auto ips = of_ == IPOf::Target ? ctx.GetTargetIPs() : of_ == IPOf::Source ? ctx.GetSourceIPs() : ctx.GetLocalIPs();
    return m_->AnyMatch(ips);
  }
  // Only target IPs are flagged, so the router may resolve the target domain before this test;
  // source and local addresses are read straight from the context.
  Kind kind() const override { return of_ == IPOf::Target ? Kind::TargetIPs : Kind::Plain; }

 private:
  std::unique_ptr<common::geodata::GeoIPMatcher> m_;
  IPOf of_;
};

class DomainMatcher final : public Condition {
 public:
  explicit DomainMatcher(strmatcher::MphMatcherGroup g) : g_(std::move(g)) {}
  bool Apply(const Context& ctx) const override {
    // The group reads the name without case: no lower-cased copy.
    std::string_view domain = ctx.GetTargetDomain();
    return !domain.empty() && g_.Match(domain);
  }

 private:
  strmatcher::MphMatcherGroup g_;
};

class ProcessNameMatcher final : public ProcessCondition {
 public:
  explicit ProcessNameMatcher(const std::vector<std::string>& entries) {
    // Entries are classified after backslashes become slashes. "self/" means this process by pid,
    // and the next special entry means this program's executable path. A trailing slash makes a
    // folder prefix, any other slash an exact path, and a bare word a process name with ".exe"
    // dropped. For example, "C:\Tools\" becomes the folder prefix "C:/Tools/".
    for (std::string e : entries) {
      std::replace(e.begin(), e.end(), '\\', '/');
      if (e == "self/") {
        self_ = true;
      } else if (e == "fenk/") {
        auto exe = platform::SelfExecutablePath();
        if (!exe) {
          // A missing executable path only logs and skips this entry; the rest of the list still
          // applies.
          common::errors::LogError({}, kPackage, "Failed to get fenk executable path: ", exe.error().String());
          continue;
        }
        paths_.push_back(*exe);
      } else if (e.ends_with('/')) {
        folders_.push_back(e);
      } else if (e.find('/') != std::string::npos) {
        paths_.push_back(e);
      } else {
        if (e.ends_with(".exe")) e.resize(e.size() - 4);
        names_.push_back(e);
      }
    }
  }
  std::optional<Query> Prepare(const Context& ctx) const override {
    auto src = ctx.GetSourceIPs();
    auto network = ctx.GetNetwork();
    // Only TCP and UDP connections with a known source are looked up, and only the first source
    // address is used.
    if (src.empty() || (network != common::net::Network::TCP && network != common::net::Network::UDP))
      return std::nullopt;
    return Query{network, src.front(), ctx.GetSourcePort()};
  }
  bool Matches(const Result<platform::ProcessInfo>& info) const override {
    if (!info) {
      // A not-local answer is an expected miss and is not logged; any other failure is logged, and
      // both count as no match.
      if (info.error().Message() != platform::kNotLocalMessage)
        common::errors::LogError({}, kPackage, "Unables to find local process name: ", info.error().String());
      return false;
    }
    if (self_ && info->pid == getpid()) return true;
    // The reported name loses ".exe" the same way configured names do, so "curl.exe" and "curl"
    // compare equal.
    std::string name = info->name.ends_with(".exe") ? info->name.substr(0, info->name.size() - 4) : info->name;
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    if (std::find(paths_.begin(), paths_.end(), info->path) != paths_.end()) return true;
    for (const auto& f : folders_)
      if (info->path.starts_with(f)) return true;
    return false;
  }

 private:
  bool self_ = false;
  std::vector<std::string> names_, paths_, folders_;
};

// Maps a geodata domain type to a string-matcher type, with Plain becoming substring matching. For
// a value outside the four known types, ok is cleared and Full is returned only as a placeholder
// the caller must ignore.
strmatcher::Type MatcherType(common::geodata::Domain::Type t, bool& ok) {
  ok = true;
  switch (t) {
    case common::geodata::Domain::Type::Plain: return strmatcher::Type::Substr;
    case common::geodata::Domain::Type::Regex: return strmatcher::Type::Regex;
    case common::geodata::Domain::Type::Domain: return strmatcher::Type::Domain;
    case common::geodata::Domain::Type::Full: return strmatcher::Type::Full;
  }
  ok = false;
  return strmatcher::Type::Full;
}

// Log text for a domain entry: the numeric type, a colon and the value.
std::string DomainText(const common::geodata::Domain& d) {
  return std::to_string(static_cast<int>(d.type)) + ":" + d.value;
}

// Builds one optimized matcher over all the given GeoIP lists; a build error fails the rule.
Result<std::unique_ptr<Condition>> IpCondition(const GeoIPList& list, IPOf of) {
  auto m = common::geodata::BuildOptimizedGeoIPMatcher(list);
  if (!m) return m.error();
  return std::unique_ptr<Condition>(std::make_unique<IPMatcher>(std::move(*m), of));
}

}  // namespace

// Resolves the owner through the cached look-up on the calling thread. The router avoids this path
// by calling Prepare and Matches itself around an off-thread look-up.
bool ProcessCondition::Apply(const Context& ctx) const {
  auto q = Prepare(ctx);
  return q && Matches(platform::FindProcessCached(q->network, q->ip, q->port));
}

Result<ConditionChan> BuildCondition(const RoutingRule& rule) {
  ConditionChan chan;
  // The order of Add calls is the order of testing: inbound tag, network, protocol, four port
  // kinds, user, attributes, three IP kinds, domain, then process.
  if (auto tags = NonEmpty(rule.inbound_tag); !tags.empty()) chan.Add(std::make_unique<InboundTagMatcher>(std::move(tags)));
  if (!rule.networks.empty()) chan.Add(std::make_unique<NetworkMatcher>(rule.networks));
  if (auto p = NonEmpty(rule.protocol); !p.empty()) chan.Add(std::make_unique<ProtocolMatcher>(std::move(p)));
  // Each port list adds a matcher only when present; a present empty list still adds one.
  const std::pair<const std::optional<common::net::PortList>*, PortOf> ports[] = {
      {&rule.port_list, PortOf::Target},
      {&rule.source_port_list, PortOf::Source},
      {&rule.local_port_list, PortOf::Local},
      {&rule.vless_route_list, PortOf::VlessRoute},
  };
  for (const auto& [list, of] : ports)
    if (*list) chan.Add(std::make_unique<PortMatcher>(**list, of));
  if (!rule.user_email.empty()) chan.Add(std::make_unique<UserMatcher>(rule.user_email));
  if (!rule.attributes.empty()) {
    auto m = AttributeMatcher::New(rule.attributes);
    if (!m) return m.error();
    chan.Add(std::move(*m));
  }
  const std::pair<const GeoIPList*, IPOf> ips[] = {
      {&rule.geoip, IPOf::Target}, {&rule.source_geoip, IPOf::Source}, {&rule.local_geoip, IPOf::Local}};
  for (const auto& [list, of] : ips) {
    if (list->empty()) continue;
    // The local-IP warning is logged once for each rule that uses that list, before its matcher is
    // built.
    if (of == IPOf::Local)
      common::errors::LogWarning({}, kPackage,
                                 "Due to some limitations, in UDP connections, localIP is always equal to listen "
                                 "interface IP, so \"localIP\" rule condition does not work properly on UDP inbound "
                                 "connections that listen on all interfaces");
    auto c = IpCondition(*list, of);
    if (!c) return c.error();
    chan.Add(std::move(*c));
  }
  if (!rule.domain.empty()) {
    strmatcher::MphMatcherGroup g;
    // Unsupported types and patterns the group rejects are logged and skipped, so the group may
    // hold fewer entries than the rule's domain list, or none.
    for (const auto& d : rule.domain) {
      bool ok = false;
      auto type = MatcherType(d.type, ok);
      if (!ok) {
        common::errors::LogError({}, kPackage, "ignore unsupported domain type ", DomainText(d), " of rule ");
        continue;
      }
      if (auto err = g.AddPattern(d.value, type))
        common::errors::LogError({}, kPackage, "ignore domain rule ", DomainText(d));
    }
    // Build must follow the last AddPattern and come before any Match; the built group is then
    // moved into its matcher.
    g.Build();
    common::errors::LogDebug({}, kPackage, "MphDomainMatcher is enabled for ", rule.domain.size(), " domain rule(s)");
    chan.Add(std::make_unique<DomainMatcher>(std::move(g)));
  }
  if (!rule.process.empty()) chan.Add(std::make_unique<ProcessNameMatcher>(rule.process));
  // A rule whose fields all turned out empty has no conditions and is rejected with a
  // warning-level error rather than matching everything.
  if (chan.Len() == 0) return Error::New(kPackage, "this rule has no effective fields").AtWarning();
  return chan;
}

}  // namespace vexlo::app::router
