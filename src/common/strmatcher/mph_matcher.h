#pragma once
// The router's domain matcher group: answers only whether any pattern matches. Full and
// domain patterns sit in a two-level perfect hash (one lookup per "." of the text plus one
// for the whole text); substring patterns and the literals that the regular expressions need
// share one automaton; regular expressions share one RE2 set. Full and domain patterns are
// lower-cased here, and a text is read without case (ASCII letters), so callers need not
// lower-case it; regular expressions see the text lower-cased.
//
// One pass over the text from its end feeds the running hash, notes each "." and scans for
// the automaton's first states; the table look-ups of all the suffixes are then issued
// together, so their cache misses overlap.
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
  size_t Texts() const { return texts_; }
  // Bytes held by the built tables and automaton.
  size_t MemoryUsage() const;

 public:
  struct Regexes;

 private:
  struct Rule {
    std::string text;
    uint64_t hash = 0;
    uint8_t kinds = 0;  // kWhole and/or kSuffix
  };
  struct Probe {
    uint64_t hash;
    uint32_t at;    // the text looked up is the domain from here to its end
    uint8_t kinds;  // what a hit must allow
  };
  static constexpr uint8_t kWhole = 1;   // may match the whole text (full and domain patterns)
  static constexpr uint8_t kSuffix = 2;  // "." + domain: may match a suffix at a dot
  // Automaton tags: a substring pattern, and a literal some regular expression needs.
  static constexpr uint8_t kKeyword = 1;
  static constexpr size_t kMaxProbes = 16;  // suffixes looked up together
  static constexpr uint8_t kAtom = 2;
  void AddText(std::string text, uint8_t kind);
  struct PassState;
  template <bool kScan>
  static void Pass(PassState& st, std::string_view domain, Probe* probes, const uint64_t* heads);
  // Whether one of the probes hits.
  bool Lookup(const Probe* probes, size_t n, std::string_view domain) const;
  bool Hit(uint32_t index, const Probe& p, std::string_view domain) const;
  bool MatchRegexes(std::string_view domain) const;

  std::vector<Rule> rules_;                             // only while building
  std::unordered_map<std::string, uint32_t> rule_map_;  // only while building
  size_t texts_ = 0;
  // The texts, in the order they were added, each in a record of one half cache line.
  static constexpr uint8_t kLong = 0xff;
  struct alignas(32) Record {
    uint8_t kinds;
    uint8_t size;   // kLong: `text` holds the offset and length of the text in long_
    char text[30];  // lower-case
  };
  std::vector<Record> records_;
  std::string long_;
  // Level 0: a seed and a filter per bucket; level 1: a text's index (24 bits) above 8 bits of its seeded
  // hash, so most texts that are not in the tables are told apart without reading a record.
  std::vector<uint32_t> level0_;
  std::vector<uint32_t> level1_;
  std::vector<uint32_t> overflow_;  // the texts whose bucket found no seed
  uint64_t mask0_ = 0, mask1_ = 0;
  ACAutomaton ac_;
  std::unique_ptr<Regexes> regexes_;
  bool built_ = false;
};

// The running hash of a text read from its last byte: h = h * kPrime + byte.
inline constexpr uint64_t kMphPrime = 0x100000001b3ULL;

}  // namespace vexlo::common::strmatcher
