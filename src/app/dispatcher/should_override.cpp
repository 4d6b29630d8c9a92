/*
 * Decides whether a sniffed result may redirect a connection. DomainExcluded checks the exclusion
 * list against the lower-cased domain, and ShouldOverride runs it before comparing protocols.
 * Regular-expression entries go through a process-wide cache keyed by pattern text. The cache is
 * read under a shared lock and filled under an exclusive one, so racing threads may each compile a
 * pattern, but only the first result is kept.
 */
#include "app/dispatcher/should_override.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <shared_mutex>

#include "common/errors/logging.h"
#include "common/protocol/http/header.h"

namespace vexlo::app::dispatcher {

namespace {

// Compiled exclusion patterns by their text; null for a pattern that does not compile.
class PatternCache {
 public:
  // Looks up under the shared lock, compiles with no lock held, then inserts under the exclusive
  // lock. If another thread stored the pattern in the meantime, emplace keeps that entry and
  // returns it, so every caller gets the same object for a pattern.
  std::shared_ptr<const RE2> Get(const std::string& pattern) {
    {
      std::shared_lock lock(mu_);
      auto it = patterns_.find(pattern);
      if (it != patterns_.end()) return it->second;
    }
    auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
    // A failed compile is cached as null, so later calls do not compile the pattern again.
    std::shared_ptr<const RE2> entry = re->ok() ? re : nullptr;
    std::unique_lock lock(mu_);
    auto [it, inserted] = patterns_.emplace(pattern, entry);
    // Only the thread whose entry was inserted logs, so a bad pattern is reported once.
    if (inserted && !entry)
      common::errors::LogInfo(common::ValueContext(), "app/dispatcher", "Unable to compile regex: ", pattern, ": ", re->error());
    return it->second;
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const RE2>, std::less<>> patterns_;
};

PatternCache& patterns() {
  // Allocated once and never destroyed, so lookups stay valid during static destruction.
  static PatternCache* cache = new PatternCache;
  return *cache;
}

// substr clamps to the string's length, so a prefix longer than s never compares equal; an empty
// prefix always matches.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool DomainExcluded(std::string_view domain, const std::vector<std::string>& excluded) {
  if (excluded.empty()) return false;
  std::string lower = common::protocol::http::ToLowerASCII(domain);
  for (const auto& e : excluded) {
    if (HasPrefix(e, "regexp:")) {
      // Drops the seven characters of "regexp:". PartialMatch finds the pattern anywhere in the
      // name unless the pattern is anchored.
      auto re = patterns().Get(e.substr(7));
      if (re && RE2::PartialMatch(lower, *re)) return true;
    } else if (e == lower) {
      return true;
    }
  }
  return false;
}

bool ShouldOverride(const common::protocol::SniffResult& result, const common::session::SniffingRequest& request) {
  const std::string& domain = result.Domain();
  if (domain.empty()) return false;
  if (DomainExcluded(domain, request.ExcludeForDomain)) return false;
  const std::string& protocol = result.Protocol();
  for (const auto& p : request.OverrideDestinationForProtocol)
    if (HasPrefix(protocol, p) || HasPrefix(p, protocol)) return true;
  return false;
}

}  // namespace vexlo::app::dispatcher
