/*
 * Resolves a domain to IP addresses. LookupIP checks the static hosts first; they may answer, fail
 * with a response code, or hand over another name. The rest goes to name-server clients that
 * SortClients picks from the domain rules and fallback settings. SerialQuery asks these clients
 * one by one, while ParallelQuery launches them all and takes results group by group. QueryClient
 * applies each client's family limits and address filters. MergeQueryErrors folds failures from
 * several clients into one error.
 */
#include "app/dns/dns.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "common/errors/multi_error.h"
#include "common/session/connection_context.h"
#include "common/signal/notifier.h"

namespace vexlo::app::dns {
namespace {

constexpr std::string_view kCaller = "app/dns";

// Strips one trailing dot and lower-cases ASCII letters only, so "Example.COM." becomes
// "example.com". Rule matching and the "fakedns" name test both use this form.
std::string Key(std::string_view d) {
  std::string s(d);
  if (!s.empty() && s.back() == '.') s.pop_back();
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

// Keeps the input order. Addresses that are neither IPv4 nor IPv6, such as domains, are dropped.
std::vector<common::net::Address> ByFamily(const std::vector<common::net::Address>& ips, IPOption opt) {
  std::vector<common::net::Address> out;
  for (const auto& ip : ips)
    if ((ip.IsIPv4() && opt.ipv4_enable) || (ip.IsIPv6() && opt.ipv6_enable)) out.push_back(ip);
  return out;
}

Error Wrap(const std::string& domain, Error cause) {
  return Error::New(kCaller, "returning nil for domain " + domain).Base(std::move(cause));
}

}  // namespace

common::strmatcher::Type MatcherType(DomainMatchingType t) {
  using T = common::strmatcher::Type;
  switch (t) {
    case DomainMatchingType::Subdomain:
      return T::Domain;
    case DomainMatchingType::Keyword:
      return T::Substr;
    case DomainMatchingType::Regex:
      return T::Regex;
    default:
      return T::Full;
  }
}

namespace {

// Full and domain patterns are matched against the lower-cased name.
std::string Pattern(const std::string& domain, DomainMatchingType t) {
  return t == DomainMatchingType::Regex ? domain : Key(domain);
}

}  // namespace

// Matcher index i, counted from 1, pairs with entries_[i - 1], so an entry is added only after its
// pattern is accepted. A marker "#N" with one to five digits and N at most 65535 makes the entry a
// response code, so "#3" gives code 3. "#", "#x" or "#70000" fails the whole build.
Result<StaticHosts> StaticHosts::Make(const std::vector<HostMapping>& mappings) {
  StaticHosts h;
  for (const auto& m : mappings) {
    // A pattern that does not compile is left out.
    if (!h.matchers_->Add(MatcherType(m.type), Pattern(m.domain, m.type))) continue;
    Entry& e = h.entries_.emplace_back();
    if (!m.proxied_domain.empty() && m.proxied_domain[0] == '#') {
      std::string_view digits = std::string_view(m.proxied_domain).substr(1);
      uint32_t v = 0;
      if (digits.empty() || digits.size() > 5) return Error::New(kCaller, "invalid rcode marker " + m.proxied_domain);
      for (char c : digits) {
        if (c < '0' || c > '9') return Error::New(kCaller, "invalid rcode marker " + m.proxied_domain);
        v = v * 10 + uint32_t(c - '0');
      }
      if (v > 0xFFFF) return Error::New(kCaller, "invalid rcode marker " + m.proxied_domain);
      e.rcode = uint16_t(v);
    } else if (!m.proxied_domain.empty()) {
      // A proxied domain becomes a single domain address, which Lookup follows as a replacement
      // name.
      e.ips.push_back(common::net::DomainAddress(m.proxied_domain));
    } else {
      e.ips = m.ips;
    }
  }
  return h;
}

// All matching entries count. The first one with a code ends the lookup with that error, code 0
// meaning an empty response; otherwise their addresses are concatenated. A lone domain address is
// followed while depth allows and the next name matches; otherwise it is returned as the
// replacement name. Mixed lists lose their domain addresses in ByFamily.
StaticHosts::Found StaticHosts::Lookup(std::string_view domain, IPOption opt, int depth) const {
  Found f;
  auto indexes = matchers_->Match(Key(domain));
  if (indexes.empty()) return f;
  f.found = true;
  std::vector<common::net::Address> all;
  for (uint32_t i : indexes) {
    const Entry& e = entries_[i - 1];
    if (e.rcode) {
      f.err = *e.rcode == 0 ? EmptyResponse() : RCodeError(*e.rcode);
      return f;
    }
    all.insert(all.end(), e.ips.begin(), e.ips.end());
  }
  if (all.size() == 1 && all[0].IsDomain()) {
    if (depth > 0) {
      Found next = Lookup(all[0].Domain(), opt, depth - 1);
      if (next.found) return next;
    }
    f.replacement = all[0].Domain();
    return f;
  }
  f.ips = ByFamily(all, opt);
  return f;
}

// Rules are numbered across all clients in order, and matcher_infos_ records (client, rule) for
// each, so a match index leads back to its client. The default local client is added after the
// matcher is built, so it matches no rule.
DNS::DNS(Options o) : opt_(std::move(o)) {
  for (size_t ci = 0; ci < opt_.clients.size(); ++ci) {
    ClientConfig& c = opt_.clients[ci];
    if (dynamic_cast<const LocalNameServer*>(c.server.get())) {
      // Names that only the machine itself can answer.
      c.domains.push_back({DomainMatchingType::Regex, "^[^.]+$"});
      for (const char* d : {"local", "localdomain", "localhost", "lan", "home.arpa", "example", "invalid", "test"})
        c.domains.push_back({DomainMatchingType::Subdomain, d});
    }
    for (size_t ri = 0; ri < c.domains.size(); ++ri) {
      const auto& d = c.domains[ri];
      // A pattern that does not compile keeps its place with a name that never comes.
      if (!domain_matcher_.Add(MatcherType(d.type), Pattern(d.domain, d.type)))
        (void)domain_matcher_.Add(common::strmatcher::Type::Full, "hack.fix.index.for.illegal.domain.rule");
      matcher_infos_.emplace_back(uint16_t(ci), uint16_t(ri));
    }
  }
  // Distinct client tags in first-seen order; IsOwnLink tests inbound tags against them.
  for (const auto& c : opt_.clients)
    if (!c.tag.empty() && std::find(own_tags_.begin(), own_tags_.end(), c.tag) == own_tags_.end())
      own_tags_.push_back(c.tag);
  if (opt_.clients.empty()) {
    ClientConfig c;
    c.server = std::make_shared<LocalNameServer>();
    c.families = opt_.families;
    opt_.clients.push_back(std::move(c));
  }
}

bool DNS::IsOwnLink(const common::session::ConnectionContext& ctx) const {
  if (!ctx.inbound) return false;
  return std::find(own_tags_.begin(), own_tags_.end(), ctx.inbound->Tag) != own_tags_.end();
}

// Not-found errors are ignored when comparing. Two timeouts with the same text give one wrapped
// timeout. A timeout and "rcode: 3" give all errors combined. Only not-found errors give a wrapped
// not-found. An empty list, or agreeing empty responses, gives a bare empty response.
Error DNS::MergeQueryErrors(const std::string& domain, const std::vector<Error>& errs) {
  if (errs.empty()) return EmptyResponse();
  Error reference;
  for (const auto& e : errs) {
    if (e.Is(RecordNotFound())) continue;
    if (!reference) {
      reference = e;
    } else if (e.String() != reference.String()) {
      return Wrap(domain, common::errors::Combine(errs));
    }
  }
  if (!reference) return Wrap(domain, RecordNotFound());
  if (reference.Is(EmptyResponse())) return EmptyResponse();
  return Wrap(domain, reference);
}

// Matched clients come first, ordered by their earliest matching rule and each listed once. The
// rest follow in configuration order, skipping those with skip_fallback, unless fallback is off
// outright or off after a match. Any client marked final_query ends the list. Example: clients A,
// B, C with only B's rule matching and fallback on give B, A, C.
std::vector<const ClientConfig*> DNS::SortClients(std::string_view domain) const {
  std::vector<const ClientConfig*> out;
  std::vector<bool> chosen(opt_.clients.size());
  if (domain_matcher_.Size() > 0) {
    auto indexes = domain_matcher_.Match(Key(domain));
    std::sort(indexes.begin(), indexes.end());
    for (uint32_t i : indexes) {
      size_t ci = matcher_infos_[i - 1].first;
      if (chosen[ci]) continue;
      chosen[ci] = true;
      out.push_back(&opt_.clients[ci]);
      if (opt_.clients[ci].final_query) return out;
    }
  }
  bool matched = !out.empty();
  if (!opt_.disable_fallback && !(opt_.disable_fallback_if_match && matched)) {
    for (size_t ci = 0; ci < opt_.clients.size(); ++ci) {
      const auto& c = opt_.clients[ci];
      if (chosen[ci] || c.skip_fallback) continue;
      out.push_back(&c);
      if (c.final_query) return out;
    }
  }
  if (out.empty() && !opt_.clients.empty()) out.push_back(&opt_.clients.front());
  return out;
}

// Strict filters run first and can turn the answer into an empty response. Preferring filters, set
// with act_prior or act_unprior, narrow the addresses only when some survive. Example: with
// act_prior, an expected set covering one of three addresses keeps that one; if it covers none,
// all three stay.
asio::awaitable<Result<LookupResult>> DNS::QueryClient(const ClientConfig& c, std::string domain, IPOption opt) {
  IPOption want{opt.ipv4_enable && c.families.ipv4_enable, opt.ipv6_enable && c.families.ipv6_enable, opt.fake_enable};
  if (!want.ipv4_enable && !want.ipv6_enable) co_return EmptyResponse();
  auto server = c.server;
  auto r = co_await server->QueryIP(domain, want, c.timeout);
  if (!r) co_return r.error();
  if (r->ips.empty()) co_return EmptyResponse();
  auto keep = [&](const IPPredicate& p, bool match) {
    std::vector<common::net::Address> kept;
    for (const auto& ip : r->ips)
      if (p(ip) == match) kept.push_back(ip);
    return kept;
  };
  if (c.expected && !c.act_prior) {
    r->ips = keep(c.expected, true);
    if (r->ips.empty()) co_return EmptyResponse();
  }
  if (c.unexpected && !c.act_unprior) {
    r->ips = keep(c.unexpected, false);
    if (r->ips.empty()) co_return EmptyResponse();
  }
  if (c.expected && c.act_prior) {
    if (auto k = keep(c.expected, true); !k.empty()) r->ips = std::move(k);
  }
  if (c.unexpected && c.act_unprior) {
    if (auto k = keep(c.unexpected, false); !k.empty()) r->ips = std::move(k);
  }
  co_return std::move(*r);
}

asio::awaitable<Result<LookupResult>> DNS::SerialQuery(std::string domain, IPOption opt) {
  std::vector<Error> errs;
  for (const ClientConfig* c : SortClients(domain)) {
    // Clients whose server names itself fakedns are passed over unless the caller allows fake
    // answers.
    if (!opt.fake_enable && Key(c->server->Name()) == "fakedns") continue;
    auto r = co_await QueryClient(*c, domain, opt);
    if (r && !r->ips.empty()) co_return r;
    // A success with no addresses is recorded as an empty response.
    errs.push_back(r ? EmptyResponse() : r.error());
  }
  co_return MergeQueryErrors(domain, errs);
}

namespace {

// Shared by ParallelQuery and every detached query. It holds one slot per chosen client, each
// filled once, and a notifier signalled after each fill.
struct ParallelState {
  explicit ParallelState(asio::any_io_executor ex, size_t n) : arrived(std::move(ex)), results(n) {}
  common::signal::Notifier arrived;
  std::vector<std::optional<Result<LookupResult>>> results;
};

// Takes the client and the domain by value, so the detached coroutine owns them even after
// ParallelQuery has returned.
asio::awaitable<void> QueryInto(std::shared_ptr<ParallelState> st, size_t i, ClientConfig c, std::string domain,
                                IPOption opt) {
  auto r = co_await DNS::QueryClient(c, std::move(domain), opt);
  st->results[i] = std::move(r);
  st->arrived.Signal();
}

}  // namespace

// Adjacent clients with equal policy_id form a group: policies 1, 1, 2 give groups [0,2) and
// [2,3). Groups are judged in order. The first non-empty success in the current group is returned;
// a group with unanswered queries is waited on; a fully failed group adds its errors before the
// next group is judged. Queries still running when a result is returned keep going detached.
asio::awaitable<Result<LookupResult>> DNS::ParallelQuery(std::string domain, IPOption opt) {
  auto chosen = SortClients(domain);
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ParallelState>(ex, chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (!opt.fake_enable && Key(chosen[i]->server->Name()) == "fakedns") {
      // Skipped fake DNS servers get an empty-response slot at once, so their group never waits on
      // them.
      st->results[i] = Result<LookupResult>(EmptyResponse());
      continue;
    }
    asio::co_spawn(ex, QueryInto(st, i, *chosen[i], domain, opt), asio::detached);
  }
  // Groups: runs of neighbours with the same query policy.
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (groups.empty() || chosen[i]->policy_id != chosen[groups.back().first]->policy_id) groups.push_back({i, i});
    groups.back().second = i + 1;
  }
  std::vector<Error> errs;
  for (size_t g = 0; g < groups.size();) {
    auto [begin, end] = groups[g];
    bool pending = false;
    for (size_t i = begin; i < end; ++i) {
      const auto& r = st->results[i];
      if (!r) {
        pending = true;
        continue;
      }
      if (r->ok() && !(*r)->ips.empty()) co_return **r;
    }
    if (pending) {
      // After each signal the same group is checked again, since g is not advanced.
      co_await st->arrived.Wait();
      continue;
    }
    for (size_t i = begin; i < end; ++i) {
      const auto& r = *st->results[i];
      errs.push_back(r.ok() ? EmptyResponse() : r.error());
    }
    ++g;
  }
  co_return MergeQueryErrors(domain, errs);
}

// Only one trailing dot is removed before the empty-name check. Static hosts answer first. A code
// becomes an error, with an empty response left unwrapped. A replacement name goes on to the
// servers. Matching addresses are returned directly, and having none of a wanted family gives an
// empty response.
asio::awaitable<Result<LookupResult>> DNS::LookupIP(std::string domain, IPOption option) {
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) co_return Error::New(kCaller, "empty domain name");
  IPOption want{option.ipv4_enable && opt_.families.ipv4_enable, option.ipv6_enable && opt_.families.ipv6_enable,
                option.fake_enable};
  if (!want.ipv4_enable && !want.ipv6_enable) co_return EmptyResponse();
  auto found = opt_.hosts.Lookup(domain, want);
  if (found.found) {
    if (found.err) {
      if (found.err.Is(EmptyResponse())) co_return found.err;
      co_return Wrap(domain, found.err);
    }
    if (!found.replacement.empty()) {
      domain = found.replacement;
    } else if (found.ips.empty()) {
      co_return EmptyResponse();
    } else {
      co_return LookupResult{std::move(found.ips), 10};
    }
  }
  if (opt_.parallel) co_return co_await ParallelQuery(std::move(domain), want);
  co_return co_await SerialQuery(std::move(domain), want);
}

}  // namespace vexlo::app::dns
