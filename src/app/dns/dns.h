#pragma once
// The engine's DNS client feature: a static hosts table first, then the configured name
// servers one after another (or all at once, in groups of equal query policy), with the
// answers filtered by expected and unexpected address sets. Without servers the system
// resolver answers.
//
// Servers are chosen by the domains they serve (one matcher group holds every server's
// domains), then the others as fall-backs, in configured order. The "localhost" server (the
// system resolver) serves names without a dot and the local-only domains first. The address
// sets are predicates so that any IP matcher can serve.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/dns/config.h"
#include "app/dns/nameserver.h"
#include "common/strmatcher/matcher_group.h"
#include "features/dns/client.h"

namespace vexlo::app::dns {

// One hosts entry as configured: addresses, or a replacement name ("#" + number is a
// response-code marker).
struct HostMapping {
  std::string domain;  // matched without regard to case
  std::vector<common::net::Address> ips;
  std::string proxied_domain;
  DomainMatchingType type = DomainMatchingType::Full;
};

class StaticHosts {
 public:
  // Fails when a "#" marker is not a number.
  static Result<StaticHosts> Make(const std::vector<HostMapping>& mappings);
  struct Found {
    bool found = false;
    std::vector<common::net::Address> ips;
    std::string replacement;  // one replacement name that had no entry of its own
    Error err;
  };
  // Every matching pattern contributes, in the matcher group's order; replacement names are
  // followed to `depth` levels.
  Found Lookup(std::string_view domain, IPOption opt, int depth = 5) const;

 private:
  struct Entry {
    std::vector<common::net::Address> ips;  // addresses, or one replacement name
    std::optional<uint16_t> rcode;
  };
  std::shared_ptr<common::strmatcher::MatcherGroup> matchers_ = std::make_shared<common::strmatcher::MatcherGroup>();
  std::vector<Entry> entries_;  // by matcher index - 1
};

// The strmatcher type that serves a domain matching type.
common::strmatcher::Type MatcherType(DomainMatchingType t);

using IPPredicate = std::function<bool(const common::net::Address&)>;

struct ClientConfig {
  std::shared_ptr<NameServer> server;
  std::vector<PriorityDomain> domains;  // names this server is chosen for first
  bool skip_fallback = false;
  IPOption families{true, true, false};
  std::string tag;  // the inbound tag of this server's queries
  std::chrono::milliseconds timeout{4000};
  bool final_query = false;
  uint32_t policy_id = 0;
  IPPredicate expected, unexpected;  // empty: no set
  bool act_prior = false, act_unprior = false;
};

class DNS final : public features::dns::Client, public features::dns::OwnLinkVerifier {
 public:
  struct Options {
    IPOption families{true, true, false};
    StaticHosts hosts;
    std::vector<ClientConfig> clients;  // empty: the system resolver
    bool parallel = false;
    bool disable_fallback = false;
    bool disable_fallback_if_match = false;
  };
  explicit DNS(Options o);
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  asio::awaitable<Result<LookupResult>> LookupIP(std::string domain, IPOption option) override;
  // True for a flow of the feature's own queries: its inbound tag is one of the clients' tags.
  bool IsOwnLink(const common::session::ConnectionContext& ctx) const override;

  // One client's answer, filtered (exposed for tests).
  static asio::awaitable<Result<LookupResult>> QueryClient(const ClientConfig& c, std::string domain, IPOption opt);
  // The error of a lookup that every server failed.
  static Error MergeQueryErrors(const std::string& domain, const std::vector<Error>& errs);
  // The servers to ask for `domain`, in order.
  std::vector<const ClientConfig*> SortClients(std::string_view domain) const;

 private:
  asio::awaitable<Result<LookupResult>> SerialQuery(std::string domain, IPOption opt);
  asio::awaitable<Result<LookupResult>> ParallelQuery(std::string domain, IPOption opt);
  Options opt_;
  common::strmatcher::MatcherGroup domain_matcher_;
  std::vector<std::pair<uint16_t, uint16_t>> matcher_infos_;  // by index - 1: client, rule
  std::vector<std::string> own_tags_;                          // the clients' tags, once each
};

}  // namespace vexlo::app::dns
