#pragma once
// The answer cache of one name server: A and AAAA answers per fully qualified name, each with
// its expiry and response code, served until they expire and, with serve-stale, after that.
// The cache is bounded: beyond `max_entries` names the oldest stored name makes room. Expired
// entries are removed by Cleanup, which Update runs at most every `cleanup_interval`.
// Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/address.h"
#include "common/result.h"
#include "features/dns/client.h"

namespace vexlo::app::dns {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// "record not found": no usable cache record. Compare with Error::Is.
const Error& RecordNotFound();
// "empty response": the lookup worked but gave no usable address. Compare with Error::Is.
const Error& EmptyResponse();
// "rcode: N".
Error RCodeError(uint16_t rcode);
// The code of an RCodeError at the innermost cause of `e`, else 0.
uint16_t RCodeFromError(const Error& e);

struct IPRecord {
  std::vector<common::net::Address> ips;
  std::chrono::steady_clock::time_point expire;
  uint16_t rcode = 0;
};

// What one family contributes: addresses with their TTL (seconds until expiry, rounded up,
// negative once expired), or an error with that TTL.
struct FamilyResult {
  std::vector<common::net::Address> ips;
  int64_t ttl = 0;
  Error err;
  bool from_record = false;  // an answer (of any code) stands behind it, not a failed exchange
};

// getIPs: no record → "record not found" with TTL 0; a response code → its error; no
// addresses → "empty response".
FamilyResult FromRecord(const std::optional<IPRecord>& r, std::chrono::steady_clock::time_point now);

struct Merged {
  std::vector<common::net::Address> ips;
  int64_t ttl = 0;
  Error err;
};
// Both families wanted: the addresses of both (IPv4 first) with the lower TTL, and no error
// when any address came; otherwise the one error, or both combined when they differ. One
// family wanted: that family's result as it is.
Merged Merge(features::dns::IPOption opt, const FamilyResult& a, const FamilyResult& aaaa);

class CacheController {
 public:
  struct Options {
    std::string name;
    bool disable_cache = false;
    bool serve_stale = false;
    uint32_t serve_expired_ttl = 0;  // seconds an expired answer may still be served; 0 = always
    size_t max_entries = 65536;
    std::chrono::seconds cleanup_interval{300};
    Clock clock;  // steady_clock::now when empty
  };
  explicit CacheController(Options o);

  const std::string& name() const { return opt_.name; }
  bool disabled() const { return opt_.disable_cache; }
  bool ServeStale() const { return opt_.serve_stale; }
  std::chrono::steady_clock::time_point Now() const { return opt_.clock ? opt_.clock() : std::chrono::steady_clock::now(); }

  // The cached answer for `fqdn` merged for the wanted families; nothing when no record.
  std::optional<Merged> Find(const std::string& fqdn, features::dns::IPOption opt) const;
  // True when an answer whose TTL is `ttl` (≤ 0: expired) may still be served stale.
  bool MayServeStale(int64_t ttl) const;
  // Stores one family's answer (nothing when the cache is disabled).
  void Update(const std::string& fqdn, uint16_t qtype, IPRecord rec);
  // Removes what expired (beyond the serve-stale limit, when serving stale); with serve-stale
  // and no limit nothing expires, and only the entry bound applies.
  void Cleanup();
  size_t size() const;

 private:
  struct Entry {
    std::optional<IPRecord> a, aaaa;
    std::list<std::string>::iterator order;
  };
  bool Expired(const std::optional<IPRecord>& r, std::chrono::steady_clock::time_point now) const;
  void CleanupLocked(std::chrono::steady_clock::time_point now);

  Options opt_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // oldest stored first
  std::chrono::steady_clock::time_point last_cleanup_;
};

}  // namespace vexlo::app::dns
