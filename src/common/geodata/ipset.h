#pragma once
// IP prefix sets and the matchers of routing rules' IP conditions.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/geodata/geodata.h"
#include "common/net/address.h"
#include "common/result.h"

namespace vexlo::common::geodata {

// Sorted, merged, inclusive address ranges of one family.
template <class Int>
class PrefixSet {
 public:
  void Add(Int first, Int last) { ranges_.push_back({first, last}); }
  // Sorts and merges what was added.
  void Build();
  bool Contains(Int ip) const;
  size_t Ranges() const { return ranges_.size(); }

 private:
  std::vector<std::pair<Int, Int>> ranges_;
};

using uint128 = unsigned __int128;

struct GeoIPSet {
  PrefixSet<uint32_t> ipv4;
  PrefixSet<uint128> ipv6;
  uint8_t max4 = 255, max6 = 255;  // longest prefix present; 255 when that family is empty
  bool Contains(const net::Address& ip) const;
};

// Builds one set from lists of CIDRs (invalid entries logged and skipped).
std::shared_ptr<const GeoIPSet> CreateGeoIPSet(const std::vector<const std::vector<CIDR>*>& lists);

class GeoIPMatcher {
 public:
  virtual ~GeoIPMatcher() = default;
  virtual bool Match(const net::Address& ip) const = 0;
  // Any address matches (an empty list: false).
  virtual bool AnyMatch(const std::vector<net::Address>& ips) const = 0;
  // Every address matches (an empty list: false).
  virtual bool Matches(const std::vector<net::Address>& ips) const = 0;
  // Splits into matching and non-matching addresses.
  void FilterIPs(const std::vector<net::Address>& ips, std::vector<net::Address>& matched,
                 std::vector<net::Address>& unmatched) const;
  virtual void SetReverse(bool reverse) = 0;
  virtual void ToggleReverse() = 0;
};

// One set with a reverse flag.
class HeuristicGeoIPMatcher final : public GeoIPMatcher {
 public:
  HeuristicGeoIPMatcher(std::shared_ptr<const GeoIPSet> set, bool reverse) : set_(std::move(set)), reverse_(reverse) {}
  bool Match(const net::Address& ip) const override { return set_->Contains(ip) != reverse_; }
  bool AnyMatch(const std::vector<net::Address>& ips) const override;
  bool Matches(const std::vector<net::Address>& ips) const override;
  void SetReverse(bool reverse) override { reverse_ = reverse; }
  void ToggleReverse() override { reverse_ = !reverse_; }

 private:
  std::shared_ptr<const GeoIPSet> set_;
  bool reverse_;
};

// Matches when any of its matchers does.
class HeuristicMultiGeoIPMatcher final : public GeoIPMatcher {
 public:
  explicit HeuristicMultiGeoIPMatcher(std::vector<std::unique_ptr<HeuristicGeoIPMatcher>> m) : matchers_(std::move(m)) {}
  bool Match(const net::Address& ip) const override;
  bool AnyMatch(const std::vector<net::Address>& ips) const override;
  bool Matches(const std::vector<net::Address>& ips) const override;
  void SetReverse(bool reverse) override;
  void ToggleReverse() override;

 private:
  std::vector<std::unique_ptr<HeuristicGeoIPMatcher>> matchers_;
};

// Inline lists (no country code) each become a matcher; named lists are joined into one
// normal and one reverse set, shared through a process-wide cache keyed by their codes.
Result<std::unique_ptr<GeoIPMatcher>> BuildOptimizedGeoIPMatcher(const std::vector<std::shared_ptr<const GeoIP>>& geoips);

}  // namespace vexlo::common::geodata
