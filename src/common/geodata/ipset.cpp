/*
 * Builds address sets from CIDR lists as sorted, merged ranges of integers: 32-bit for IPv4 and
 * 128-bit for IPv6. Membership is answered by binary search. BuildOptimizedGeoIPMatcher joins the
 * named lists into at most two sets, one normal and one reversed, and shares each joined set
 * through a process-wide cache of weak references keyed by the lists' sources; each unnamed list
 * gets its own matcher. The heuristic matchers reuse one answer for all addresses in the same /24
 * or /64 when no prefix in the set is longer than that.
 */
#include "common/geodata/ipset.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "common/errors/logging.h"

namespace vexlo::common::geodata {

namespace {

constexpr std::string_view kPackage = "common/geodata";

// Reads the bytes big-endian; the caller must supply at least 4 bytes here, or 16 for `v6`.
uint32_t v4(std::span<const uint8_t> b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }
uint128 v6(std::span<const uint8_t> b) {
  uint128 x = 0;
  for (int i = 0; i < 16; ++i) x = x << 8 | b[i];
  return x;
}

template <class Int>
void AddPrefix(PrefixSet<Int>& set, Int ip, uint32_t prefix, uint32_t bits) {
  // Builds a mask of the host bits. For example prefix 24 of 32 gives (1 << 8) - 1 = 0xFF, so the
  // range is ip & ~0xFF to ip | 0xFF. Prefix 0 uses all ones to avoid a shift by the full width,
  // and a prefix of `bits` or more adds the single address.
  Int host = prefix >= bits ? Int(0) : (prefix == 0 ? ~Int(0) : (Int(1) << (bits - prefix)) - 1);
  set.Add(ip & ~host, ip | host);
}

std::string BytesText(const std::vector<uint8_t>& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  out += ']';
  return out;
}

// The cache of joined named lists, keyed by their codes; a set lives while a rule uses it.
struct Factory {
  std::mutex mu;
  // Holding weak references means the cache does not keep sets alive. Expired entries stay in the
  // map until the same key is built again.
  std::map<std::string, std::weak_ptr<const GeoIPSet>> sets;
};
Factory& factory() {
  static Factory f;
  return f;
}

// The /24 (IPv4) or /64 (IPv6) key of an address when the set allows answers per key.
std::optional<std::pair<int, uint64_t>> ReuseKey(const GeoIPSet& set, const net::Address& ip) {
  auto b = ip.IP();
  // When every prefix is 24 or shorter, all range edges fall on /24 boundaries, so each address in
  // a /24 gets the same answer. A family with no entries has max 255 and gets no key.
  if (ip.IsIPv4() && set.max4 <= 24) return std::pair{4, uint64_t(v4(b) >> 8)};
  if (ip.IsIPv6() && set.max6 <= 64) return std::pair{6, uint64_t(v6(b) >> 64)};
  return std::nullopt;
}

// Calls on_answer(match) for each address, testing each reusable key once.
template <class F>
void EachAnswer(const GeoIPSet& set, bool reverse, const std::vector<net::Address>& ips, F&& on_answer) {
  std::vector<std::pair<std::pair<int, uint64_t>, bool>> seen;
  for (const auto& ip : ips) {
    auto key = ReuseKey(set, ip);
    bool answer = false;
    auto hit = key ? std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == *key; }) : seen.end();
    if (hit != seen.end()) {
      answer = hit->second;
    } else {
      // `!= reverse` flips the answer for reversed matchers before it is stored, so reused answers
      // are already flipped.
      answer = set.Contains(ip) != reverse;
      if (key) seen.emplace_back(*key, answer);
    }
    // `on_answer` returns false to stop early.
    if (!on_answer(answer)) return;
  }
}

}  // namespace

template <class Int>
void PrefixSet<Int>::Build() {
  // Ranges are sorted by start, then overlapping or adjacent ones are merged; for example [10,20]
  // and [21,30] become [10,30]. The all-ones check avoids overflow in `second + 1` once a range
  // reaches the top value.
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<Int, Int>> merged;
  for (const auto& r : ranges_) {
    if (!merged.empty() && (merged.back().second == ~Int(0) || r.first <= merged.back().second + 1)) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  merged.shrink_to_fit();
  // Contains relies on these sorted, disjoint ranges, so Build must run after the last Add and
  // before any lookup.
  ranges_ = std::move(merged);
}

template <class Int>
bool PrefixSet<Int>::Contains(Int ip) const {
  // Finds the first range that starts after `ip`; only the range just before it can hold `ip`.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), ip, [](Int v, const auto& r) { return v < r.first; });
  return it != ranges_.begin() && ip <= std::prev(it)->second;
}

// These explicit instantiations are needed because the member templates are defined only in this
// file.
template class PrefixSet<uint32_t>;
template class PrefixSet<uint128>;

bool GeoIPSet::Contains(const net::Address& ip) const {
  auto b = ip.IP();
  // The size checks keep `v4` and `v6` from reading past the address bytes.
  if (ip.IsIPv4() && b.size() == 4) return ipv4.Contains(v4(b));
  if (ip.IsIPv6() && b.size() == 16) return ipv6.Contains(v6(b));
  return false;
}

std::shared_ptr<const GeoIPSet> CreateGeoIPSet(const std::vector<const std::vector<CIDR>*>& lists) {
  auto set = std::make_shared<GeoIPSet>();
  int max4 = -1, max6 = -1;
  for (const auto* list : lists) {
    for (const auto& c : *list) {
      if (c.ip.size() != 4 && c.ip.size() != 16) {
        errors::LogError({}, kPackage, "ignore invalid IP byte slice: ", BytesText(c.ip));
        continue;
      }
      uint32_t bits = c.ip.size() == 4 ? 32 : 128;
      if (c.prefix > bits) {
        auto addr = net::IPAddress(c.ip);
        errors::LogError({}, kPackage, "ignore created invalid prefix from addr ", addr ? addr->IPText() : std::string(),
                         " and length ", c.prefix);
        continue;
      }
      if (bits == 32) {
        AddPrefix<uint32_t>(set->ipv4, v4(c.ip), c.prefix, 32);
        // `max4` and `max6` track the longest prefix per family; staying at -1 leads to 255, which
        // turns off answer reuse for that family.
        max4 = std::max<int>(max4, static_cast<int>(c.prefix));
      } else {
        AddPrefix<uint128>(set->ipv6, v6(c.ip), c.prefix, 128);
        max6 = std::max<int>(max6, static_cast<int>(c.prefix));
      }
    }
  }
  set->ipv4.Build();
  set->ipv6.Build();
  set->max4 = max4 < 0 ? 255 : static_cast<uint8_t>(max4);
  set->max6 = max6 < 0 ? 255 : static_cast<uint8_t>(max6);
  return set;
}

void GeoIPMatcher::FilterIPs(const std::vector<net::Address>& ips, std::vector<net::Address>& matched,
                             std::vector<net::Address>& unmatched) const {
  for (const auto& ip : ips) (Match(ip) ? matched : unmatched).push_back(ip);
}

bool HeuristicGeoIPMatcher::AnyMatch(const std::vector<net::Address>& ips) const {
  bool any = false;
  // Stops at the first match: the lambda stores the answer and returns false once it is true. An
  // empty list gives false.
  EachAnswer(*set_, reverse_, ips, [&](bool m) { return !(any = m); });
  return any;
}

bool HeuristicGeoIPMatcher::Matches(const std::vector<net::Address>& ips) const {
  if (ips.empty()) return false;
  bool all = true;
  // Stops at the first address that does not match; an empty list was already rejected.
  EachAnswer(*set_, reverse_, ips, [&](bool m) { return all = m; });
  return all;
}

bool HeuristicMultiGeoIPMatcher::Match(const net::Address& ip) const {
  for (const auto& m : matchers_)
    if (m->Match(ip)) return true;
  return false;
}

bool HeuristicMultiGeoIPMatcher::AnyMatch(const std::vector<net::Address>& ips) const {
  for (const auto& m : matchers_)
    if (m->AnyMatch(ips)) return true;
  return false;
}

bool HeuristicMultiGeoIPMatcher::Matches(const std::vector<net::Address>& ips) const {
  if (ips.empty()) return false;
  // Works address by address: the list matches when each address matches at least one of the
  // matchers.
  for (const auto& ip : ips)
    if (!Match(ip)) return false;
  return true;
}

void HeuristicMultiGeoIPMatcher::SetReverse(bool reverse) {
  for (auto& m : matchers_) m->SetReverse(reverse);
}

void HeuristicMultiGeoIPMatcher::ToggleReverse() {
  for (auto& m : matchers_) m->ToggleReverse();
}

Result<std::unique_ptr<GeoIPMatcher>> BuildOptimizedGeoIPMatcher(const std::vector<std::shared_ptr<const GeoIP>>& geoips) {
  if (geoips.empty()) return Error::New(kPackage, "no geoip configs provided");
  std::vector<std::unique_ptr<HeuristicGeoIPMatcher>> out;
  std::vector<const GeoIP*> normal, reverse;
  for (const auto& g : geoips) {
    if (!g) return Error::New(kPackage, "geoip entry is nil");
    // Lists without a country code, such as inline CIDRs, are neither joined nor cached.
    if (g->country_code.empty()) {
      out.push_back(std::make_unique<HeuristicGeoIPMatcher>(CreateGeoIPSet({&g->cidr}), g->reverse_match));
    } else {
      (g->reverse_match ? reverse : normal).push_back(g.get());
    }
  }
  for (auto* group : {&normal, &reverse}) {
    if (group->empty()) continue;
    // Keyed by the (file, code) pairs the lists came from, each written unambiguously.
    std::set<std::pair<std::string, std::string>> sources;
    // The set removes duplicate sources and sorts them, so the same sources in any order give the
    // same key. The length prefixes keep names apart; for example file "a" with code "CN" gives
    // "1:a2:CN,".
    for (const auto* g : *group) sources.emplace(g->file, g->country_code);
    std::string key;
    for (const auto& [file, code] : sources)
      key += std::to_string(file.size()) + ":" + file + std::to_string(code.size()) + ":" + code + ",";
    std::shared_ptr<const GeoIPSet> set;
    {
      auto& f = factory();
      std::lock_guard lock(f.mu);
      // `operator[]` creates an empty slot when the key is new, and `lock()` gives null when the
      // cached set has expired.
      auto& slot = f.sets[key];
      set = slot.lock();
      if (!set) {
        std::vector<const std::vector<CIDR>*> lists;
        for (const auto* g : *group) lists.push_back(&g->cidr);
        set = CreateGeoIPSet(lists);
        slot = set;
      }
    }
    // Only the reversed group's matcher gets the reverse flag.
    out.push_back(std::make_unique<HeuristicGeoIPMatcher>(std::move(set), group == &reverse));
  }
  if (out.empty()) return Error::New(kPackage, "no valid geoip matcher");
  // A single matcher is returned directly, without the multi-matcher wrapper.
  if (out.size() == 1) return std::unique_ptr<GeoIPMatcher>(std::move(out.front()));
  return std::unique_ptr<GeoIPMatcher>(std::make_unique<HeuristicMultiGeoIPMatcher>(std::move(out)));
}

}  // namespace vexlo::common::geodata
