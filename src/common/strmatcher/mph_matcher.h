#pragma once
// The router's domain matcher group: answers only whether any pattern matches. Full and
// domain patterns sit in a two-level perfect hash (one lookup per "." of the text plus one
// for the whole text); substring patterns share one automaton; regular expressions share one
// RE2 set. Texts are expected lower-cased; full and domain patterns are lower-cased here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/strmatcher/ac_automaton.h"
#include "common/strmatcher/matchers.h"

namespace re2 {
class RE2;
}

namespace vexlo::common::strmatcher {

class MphMatcherGroup {
 public:
  MphMatcherGroup();
  ~MphMatcherGroup();
  MphMatcherGroup(MphMatcherGroup&&) noexcept;
  MphMatcherGroup& operator=(MphMatcherGroup&&) noexcept;

  // A regular expression that does not compile returns the compiler's error.
  Status AddPattern(std::string_view pattern, Type type);
  // Completes the group; AddPattern after Build is not allowed.
  void Build();
  bool Match(std::string_view domain) const;
  // 1: the group answers only "matched".
  size_t Size() const { return 1; }
  // How many full and domain texts the tables hold.
  size_t Texts() const { return rules_.size(); }
  // Bytes held by the built tables (an estimate for benchmarks).
  size_t MemoryUsage() const;

 public:
  struct Regexes;

 private:
  struct Rule {
    std::string text;
    uint64_t hash = 0;
    uint8_t kinds = 0;  // kWhole and/or kSuffix
  };
  static constexpr uint8_t kWhole = 1;   // may match the whole text (full and domain patterns)
  static constexpr uint8_t kSuffix = 2;  // "." + domain: may match a suffix at a dot
  void AddText(std::string text, uint8_t kind);
  int lookup(uint64_t h, std::string_view text) const;

  std::vector<Rule> rules_;
  std::unordered_map<std::string, uint32_t> rule_map_;  // only while building
  // A slot holds its rule and the high half of the rule's hash: most texts that are not in
  // the tables are told apart there, without reading the rule.
  struct Slot {
    uint32_t rule;
    uint32_t tag;
  };
  std::vector<uint32_t> level0_;
  std::vector<Slot> level1_;
  uint64_t mask0_ = 0, mask1_ = 0;
  ACAutomaton ac_;
  std::unique_ptr<Regexes> regexes_;
  bool built_ = false;
};

// The running hash of a text read from its last byte: h = h * kPrime + byte.
inline constexpr uint64_t kMphPrime = 0x100000001b3ULL;

}  // namespace vexlo::common::strmatcher
