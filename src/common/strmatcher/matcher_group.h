#pragma once
// Matcher groups that say which patterns match (used by the DNS client to find the servers
// and hosts of a name): indexes 1, 2, 3 ... in the order patterns were added.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/strmatcher/matchers.h"

namespace vexlo::common::strmatcher {

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // Indexes of the matching patterns; empty for no match.
  virtual std::vector<uint32_t> Match(std::string_view text) const = 0;
  virtual size_t Size() const = 0;
};

class MatcherGroup final : public IndexMatcher {
 public:
  // Adds a matcher built with NewMatcher(type, pattern); returns its index.
  Result<uint32_t> Add(Type type, std::string_view pattern);
  // Full matches first, then domain matches (the longest domain first), then the other
  // matchers in order of adding.
  std::vector<uint32_t> Match(std::string_view text) const override;
  size_t Size() const override { return count_; }

 private:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
    std::vector<uint32_t> values;
  };
  std::unordered_map<std::string, std::vector<uint32_t>> full_;
  Node domains_;
  std::vector<std::pair<uint32_t, std::unique_ptr<Matcher>>> others_;
  uint32_t count_ = 0;
};

class IndexMatcherGroup final : public IndexMatcher {
 public:
  void Add(std::shared_ptr<const IndexMatcher> group) { groups_.push_back(std::move(group)); }
  // The first group's non-empty answer, its indexes offset by the sizes of the groups before.
  std::vector<uint32_t> Match(std::string_view text) const override;
  size_t Size() const override;

 private:
  std::vector<std::shared_ptr<const IndexMatcher>> groups_;
};

}  // namespace vexlo::common::strmatcher
