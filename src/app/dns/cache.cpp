/*
 * Turns stored per-family DNS answers into lookup results and keeps the table bounded. Update
 * stores an IPRecord under its name and family; it cleans up once the interval has passed and
 * evicts by insertion order when the table is full. Find converts both stored families with
 * FromRecord and combines them with Merge. Response codes travel as "rcode: N" errors, which
 * RCodeFromError parses back. One mutex guards the table, the order list and the last cleanup
 * time.
 */
#include "app/dns/cache.h"

#include "common/errors/multi_error.h"
#include "common/protocol/dns/message.h"

namespace vexlo::app::dns {
namespace {

constexpr std::string_view kCaller = "app/dns";
constexpr std::string_view kRCodeCaller = "features/dns";
constexpr std::string_view kRCodePrefix = "rcode: ";

}  // namespace

const Error& RecordNotFound() {
  static const Error& e = *new Error(Error::New(kCaller, "record not found"));
  return e;
}

const Error& EmptyResponse() {
  static const Error& e = *new Error(Error::New(kRCodeCaller, "empty response"));
  return e;
}

Error RCodeError(uint16_t rcode) { return Error::New(kRCodeCaller, std::string(kRCodePrefix) + std::to_string(rcode)); }

// Accepts only an error whose cause has the rcode caller and the prefix followed by digits; any
// other text gives 0. The bound check before each step keeps v within 32 bits: "rcode: 3" gives 3,
// and "rcode: 70000" gives 0.
uint16_t RCodeFromError(const Error& e) {
  if (!e) return 0;
  Error c = e.Cause();
  if (c.Caller() != kRCodeCaller || c.Message().rfind(kRCodePrefix, 0) != 0) return 0;
  uint32_t v = 0;
  for (char ch : std::string_view(c.Message()).substr(kRCodePrefix.size())) {
    if (ch < '0' || ch > '9' || v > 0xFFFF) return 0;
    v = v * 10 + uint32_t(ch - '0');
  }
  return v > 0xFFFF ? 0 : uint16_t(v);
}

FamilyResult FromRecord(const std::optional<IPRecord>& r, std::chrono::steady_clock::time_point now) {
  FamilyResult out;
  if (!r) {
    out.err = RecordNotFound();
    return out;
  }
  out.from_record = true;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->expire - now).count();
  // Seconds left, rounded up.
  out.ttl = left > 0 ? (left + 999) / 1000 : -((-left) / 1000);
  // Example: 1500 ms left gives 2; 2500 ms past gives -2; 500 ms past truncates to 0 and is then
  // forced to -1. So any expired record has a TTL below 0, and only exact expiry gives 0.
  if (left <= 0 && out.ttl == 0) out.ttl = left < 0 ? -1 : 0;
  // A stored response code wins over addresses; a record with code 0 and no addresses becomes an
  // empty response.
  if (r->rcode != 0) {
    out.err = RCodeError(r->rcode);
  } else if (r->ips.empty()) {
    out.err = EmptyResponse();
  } else {
    out.ips = r->ips;
  }
  return out;
}

Merged Merge(features::dns::IPOption opt, const FamilyResult& a, const FamilyResult& aaaa) {
  Merged m;
  m.ttl = 300;
  // Exactly one family wanted: its result is returned untouched, TTL and error included.
  if (opt.ipv4_enable != opt.ipv6_enable) {
    const FamilyResult& only = opt.ipv4_enable ? a : aaaa;
    return {only.ips, only.ttl, only.err};
  }
  if (!opt.ipv4_enable) return {{}, 0, EmptyResponse()};
  std::vector<Error> errs;
  // If neither family has a record, the TTL is 0. Otherwise the 300-second start is lowered to the
  // smallest recorded TTL: A at 120 and AAAA at 40 gives 40.
  if (!a.from_record && !aaaa.from_record) m.ttl = 0;
  for (const FamilyResult* f : {&a, &aaaa}) {
    // A family without a record yet (still asked, or never) adds nothing of its own.
    if (f->err && f->err.Is(RecordNotFound())) {
      errs.push_back(f->err);
      continue;
    }
    if (f->ips.empty()) {
      errs.push_back(f->err ? f->err : EmptyResponse());
    } else {
      m.ips.insert(m.ips.end(), f->ips.begin(), f->ips.end());
    }
    // A failed exchange has no TTL of its own.
    if (f->from_record && f->ttl < m.ttl) m.ttl = f->ttl;
  }
  if (!m.ips.empty()) return m;
  // Nothing usable: a real error wins over "record not found" of the other family.
  std::vector<Error> real;
  for (const auto& e : errs)
    if (!e.Is(RecordNotFound())) real.push_back(e);
  if (real.empty()) {
    m.err = RecordNotFound();
    m.ttl = 0;
  } else if (real.size() == 1 || real[0].String() == real[1].String()) {
    m.err = real[0];
  } else {
    m.err = common::errors::Combine(real);
  }
  return m;
}

CacheController::CacheController(Options o) : opt_(std::move(o)) { last_cleanup_ = Now(); }

std::optional<Merged> CacheController::Find(const std::string& fqdn, features::dns::IPOption opt) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(fqdn);
  if (it == entries_.end()) return std::nullopt;
  // A wanted family without a record is asked for: no hit.
  if ((opt.ipv4_enable && !it->second.a) || (opt.ipv6_enable && !it->second.aaaa)) return std::nullopt;
  auto now = Now();
  Merged m = Merge(opt, FromRecord(it->second.a, now), FromRecord(it->second.aaaa, now));
  if (m.err && m.err.Is(RecordNotFound())) return std::nullopt;
  return m;
}

// Example: with a 3600-second limit, an answer at TTL -10 may be served and one at -3600 may not.
// A positive TTL is fresh and never counts as stale.
bool CacheController::MayServeStale(int64_t ttl) const {
  if (!opt_.serve_stale || ttl > 0) return false;
  return opt_.serve_expired_ttl == 0 || -ttl < int64_t(opt_.serve_expired_ttl);
}

// With serve-stale and a limit, a record expires only once the limit has also passed; without
// serve-stale, it expires at its own expiry.
bool CacheController::Expired(const std::optional<IPRecord>& r, std::chrono::steady_clock::time_point now) const {
  if (!r) return false;
  if (opt_.serve_stale) {
    if (opt_.serve_expired_ttl == 0) return false;
    return r->expire + std::chrono::seconds(opt_.serve_expired_ttl) <= now;
  }
  return r->expire <= now;
}

void CacheController::Update(const std::string& fqdn, uint16_t qtype, IPRecord rec) {
  if (opt_.disable_cache) return;
  std::lock_guard lock(mu_);
  auto now = Now();
  // Periodic cleanup runs only on writes; Find never removes anything.
  if (now - last_cleanup_ >= opt_.cleanup_interval) CleanupLocked(now);
  auto it = entries_.find(fqdn);
  if (it == entries_.end()) {
    // A new name at capacity first tries removing expired entries, then evicts names in the order
    // they were first stored. Replacing a family of a known name does not move that name in this
    // order.
    if (entries_.size() >= opt_.max_entries) CleanupLocked(now);
    while (entries_.size() >= opt_.max_entries && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(fqdn);
    it = entries_.emplace(fqdn, Entry{}).first;
    // The entry remembers its position in order_, so cleanup can unlink it without a search.
    it->second.order = std::prev(order_.end());
  }
  (qtype == common::protocol::dns::type::AAAA ? it->second.aaaa : it->second.a) = std::move(rec);
}

void CacheController::Cleanup() {
  std::lock_guard lock(mu_);
  CleanupLocked(Now());
}

void CacheController::CleanupLocked(std::chrono::steady_clock::time_point now) {
  last_cleanup_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (Expired(e.a, now)) e.a.reset();
    if (Expired(e.aaaa, now)) e.aaaa.reset();
    if (!e.a && !e.aaaa) {
      // A name is removed only once both of its families are gone.
      order_.erase(e.order);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.empty()) entries_ = {};  // give the table's memory back
}

size_t CacheController::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vexlo::app::dns
