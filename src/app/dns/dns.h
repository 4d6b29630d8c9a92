#pragma once
// The engine's DNS client feature: a static hosts table first, then the configured name
// servers one after another (or all at once, in groups of equal query policy), with the
// answers filtered by expected and unexpected address sets. Without servers the system
// resolver answers.
//
// Servers are chosen in configured order; choosing them by the domains they serve comes with
// the domain matchers. The address sets are predicates so that any IP matcher can serve.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/dns/nameserver.h"
#include "features/dns/client.h"

namespace vexlo::app::dns {

// One hosts entry as configured: addresses, or a replacement name ("#" + number is a
// response-code marker).
struct HostMapping {
  std::string domain;  // matched as a full name, without regard to case
  std::vector<common::net::Address> ips;
  std::string proxied_domain;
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
  // Replacement names are followed to `depth` levels.
  Found Lookup(std::string_view domain, IPOption opt, int depth = 5) const;

 private:
  struct Entry {
    std::vector<common::net::Address> ips;
    std::string replacement;
    std::optional<uint16_t> rcode;
  };
  std::unordered_map<std::string, Entry> entries_;
};

using IPPredicate = std::function<bool(const common::net::Address&)>;

struct ClientConfig {
  std::shared_ptr<NameServer> server;
  bool skip_fallback = false;
  IPOption families{true, true, false};
  std::chrono::milliseconds timeout{4000};
  bool final_query = false;
  uint32_t policy_id = 0;
  IPPredicate expected, unexpected;  // empty: no set
  bool act_prior = false, act_unprior = false;
};

class DNS final : public features::dns::Client {
 public:
  struct Options {
    IPOption families{true, true, false};
    StaticHosts hosts;
    std::vector<ClientConfig> clients;  // empty: the system resolver
    bool parallel = false;
    bool disable_fallback = false;
  };
  explicit DNS(Options o);
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  asio::awaitable<Result<LookupResult>> LookupIP(std::string domain, IPOption option) override;

  // One client's answer, filtered (exposed for tests).
  static asio::awaitable<Result<LookupResult>> QueryClient(const ClientConfig& c, std::string domain, IPOption opt);
  // The error of a lookup that every server failed.
  static Error MergeQueryErrors(const std::string& domain, const std::vector<Error>& errs);

 private:
  std::vector<const ClientConfig*> SortClients() const;
  asio::awaitable<Result<LookupResult>> SerialQuery(std::string domain, IPOption opt);
  asio::awaitable<Result<LookupResult>> ParallelQuery(std::string domain, IPOption opt);
  Options opt_;
};

}  // namespace vexlo::app::dns
