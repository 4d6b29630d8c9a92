#include "common/strmatcher/mph_matcher.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cassert>

namespace vexlo::common::strmatcher {

namespace {

constexpr std::string_view kPackage = "common/strmatcher";
// A level-1 slot: the text's index (24 bits) above an 8-bit tag of its seeded hash.
constexpr uint32_t kEmptySlot = UINT32_MAX;
constexpr uint32_t kMaxIndex = (1u << 24) - 2;
// Seeds tried for one bucket before its texts go to the overflow list (tables are at most
// full, so a seed is soon found unless distinct texts have equal 64-bit hashes).
constexpr uint32_t kMaxSeed = 1u << 16;
// Literals shorter than this make poor filters: a regular expression with none longer
// always runs.
constexpr int kMinAtom = 3;

uint64_t RunningHash(std::string_view text) {
  uint64_t h = 0;
  for (size_t i = text.size(); i-- > 0;) h = h * kMphPrime + static_cast<uint8_t>(text[i]);
  return h;
}

// The seeded hash of a text, taken from its running hash.
inline uint64_t seeded(uint64_t h, uint32_t seed) {
  uint64_t x = h ^ (uint64_t(seed) * 0x9e3779b97f4a7c15ULL);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The bucket of a text: the running hash's high bits spread over the level-0 table.
inline uint64_t BucketOf(uint64_t h) { return (h ^ (h >> 32)) * 0x9e3779b97f4a7c15ULL >> 20; }

// A level-0 word: the bucket's seed (16 bits) under a 16-bit filter, one bit per text of the
// bucket chosen by FilterBit: a text whose bit is clear is in no slot, and most texts that
// are not in the tables stop there.
inline uint32_t FilterBit(uint64_t h) { return 1u << (16 + (h * 0xd6e8feb86659fd93ULL >> 60)); }
constexpr uint32_t kSeedMask = 0xffff;

// Whether the automaton looks for `atom` as it is: letters of either case are one symbol, and
// other characters must be in its alphabet.
bool Searchable(std::string_view atom) {
  if (atom.empty()) return false;
  for (char c : atom)
    if (ACAutomaton::kSymbols[static_cast<uint8_t>(c)] == ACAutomaton::kOutside) return false;
  return true;
}

constexpr std::array<uint8_t, 256> MakeLower() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
  return t;
}
constexpr auto kLower = MakeLower();

inline uint32_t SlotOf(uint32_t index, uint64_t seeded_hash) { return index << 8 | static_cast<uint32_t>(seeded_hash >> 56); }

// Whether `text` read without case equals the lower-case `lower`.
bool EqualFolded(std::string_view text, const char* lower) {
  for (size_t i = 0; i < text.size(); ++i)
    if (kLower[static_cast<uint8_t>(text[i])] != static_cast<uint8_t>(lower[i])) return false;
  return true;
}

bool HasHigh(std::string_view text) {
  for (char c : text)
    if (static_cast<uint8_t>(c) >= 127) return true;
  return false;
}

uint64_t Pow2AtLeast(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

// The regular expressions run as one set, but only for texts that hold a literal ("atom")
// that some expression cannot match without. RE2's prefilter gives the atoms; which of them
// each expression needs is found once, when the group is built, and of those the one that
// the fewest other expressions need (the longest on a tie) stands for it: ".com" is needed by
// many and found in many texts, a name's own letters by one. The substring patterns'
// automaton looks for these too, under a tag of their own, and most texts reach none of its
// first states. An expression that needs no
// atom, or atoms that automaton cannot search, lets every text through.
struct MphMatcherGroup::Regexes {
  re2::RE2::Set set{re2::RE2::Options(re2::RE2::Quiet), re2::RE2::UNANCHORED};
  re2::FilteredRE2 filter{kMinAtom};
  bool always = false;                  // every text goes to the set
  int count = 0;
  bool compiled = false;
};

namespace {

void BuildRegexFilter(MphMatcherGroup::Regexes& r, ACAutomaton& atoms, uint8_t tag);

}  // namespace

MphMatcherGroup::MphMatcherGroup() : regexes_(std::make_unique<Regexes>()) {}
MphMatcherGroup::~MphMatcherGroup() = default;
MphMatcherGroup::MphMatcherGroup(MphMatcherGroup&&) noexcept = default;
MphMatcherGroup& MphMatcherGroup::operator=(MphMatcherGroup&&) noexcept = default;

void MphMatcherGroup::AddText(std::string text, uint8_t kind) {
  auto [it, fresh] = rule_map_.try_emplace(text, static_cast<uint32_t>(rules_.size()));
  if (fresh) {
    uint64_t h = RunningHash(text);
    rules_.push_back(Rule{std::move(text), h, kind});
  } else {
    rules_[it->second].kinds |= kind;
  }
}

Status MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  assert(!built_);
  switch (type) {
    case Type::Substr:
      ac_.Add(pattern, kKeyword);
      return {};
    case Type::Regex: {
      std::string error;
      if (regexes_->set.Add(re2::StringPiece(pattern.data(), pattern.size()), &error) < 0)
        return Error::New(kPackage, error);
      int id = 0;
      if (regexes_->filter.Add(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Options(re2::RE2::Quiet), &id) !=
          re2::RE2::NoError)
        regexes_->always = true;
      ++regexes_->count;
      return {};
    }
    case Type::Full:
      AddText(ToLowerAscii(pattern), kWhole);
      return {};
    case Type::Domain: {
      std::string lower = ToLowerAscii(pattern);
      AddText("." + lower, kSuffix);
      AddText(std::move(lower), kWhole);
      return {};
    }
  }
  return Error::New(kPackage, "Unknown type");
}

void MphMatcherGroup::Build() {
  assert(!built_);
  built_ = true;
  rule_map_ = {};
  if (regexes_->count > 0) {
    regexes_->compiled = regexes_->set.Compile();
    BuildRegexFilter(*regexes_, ac_, kAtom);
  }
  ac_.Build();
  if (rules_.empty()) rules_.push_back(Rule{"empty___", RunningHash("empty___"), 0});

  size_t n = rules_.size();
  uint64_t size0 = Pow2AtLeast(std::max<uint64_t>(1, n / 4));
  uint64_t size1 = Pow2AtLeast(n);
  mask0_ = size0 - 1;
  mask1_ = size1 - 1;
  level0_.assign(size0, 0);
  level1_.assign(size1, kEmptySlot);

  std::vector<std::vector<uint32_t>> buckets(size0);
  for (uint32_t i = 0; i < n; ++i) buckets[BucketOf(rules_[i].hash) & mask0_].push_back(i);
  std::vector<uint32_t> order(size0);
  for (uint32_t i = 0; i < size0; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  // The records, in the order of the rules: a text of up to 30 characters in its record, a
  // longer one in long_.
  records_.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const Rule& r = rules_[i];
    Record& rec = records_[i];
    rec.kinds = r.kinds;
    if (r.text.size() <= sizeof(rec.text)) {
      rec.size = static_cast<uint8_t>(r.text.size());
      std::memcpy(rec.text, r.text.data(), r.text.size());
    } else {
      rec.size = kLong;
      uint32_t at[2] = {static_cast<uint32_t>(long_.size()), static_cast<uint32_t>(r.text.size())};
      std::memcpy(rec.text, at, sizeof(at));
      long_ += r.text;
    }
  }
  long_.shrink_to_fit();

  std::vector<uint64_t> slots;
  for (uint32_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) break;
    bool placed = false;
    if (bucket.back() > kMaxIndex) {  // beyond what a slot can name
      overflow_.insert(overflow_.end(), bucket.begin(), bucket.end());
      continue;
    }
    for (uint32_t seed = 0; seed < kMaxSeed && !placed; ++seed) {
      slots.clear();
      placed = true;
      for (uint32_t r : bucket) {
        uint64_t slot = seeded(rules_[r].hash, seed) & mask1_;
        if (level1_[slot] != kEmptySlot || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
          placed = false;
          break;
        }
        slots.push_back(slot);
      }
      if (placed) {
        level0_[b] = seed;
        for (uint32_t r : bucket) level0_[b] |= FilterBit(rules_[r].hash);
        for (size_t i = 0; i < bucket.size(); ++i)
          level1_[slots[i]] = SlotOf(bucket[i], seeded(rules_[bucket[i]].hash, seed));
      }
    }
    if (!placed) overflow_.insert(overflow_.end(), bucket.begin(), bucket.end());
  }
  texts_ = rules_.size();
  rules_ = {};
}

namespace {

void BuildRegexFilter(MphMatcherGroup::Regexes& r, ACAutomaton& atoms_out, uint8_t tag) {
  if (r.always) return;
  std::vector<std::string> atoms;
  r.filter.Compile(&atoms);
  for (const auto& a : atoms)
    if (!Searchable(a)) r.always = true;
  std::vector<std::vector<size_t>> needs(static_cast<size_t>(r.filter.NumRegexps()));
  std::vector<int> others, passing;
  for (size_t a = 0; a < atoms.size() && !r.always; ++a) {
    // With every atom but `a` found, the expressions that still cannot match need `a`.
    others.clear();
    for (size_t b = 0; b < atoms.size(); ++b)
      if (b != a) others.push_back(static_cast<int>(b));
    passing.clear();
    r.filter.AllPotentials(others, &passing);
    std::vector<bool> passes(needs.size());
    for (int e : passing) passes[static_cast<size_t>(e)] = true;
    for (size_t e = 0; e < needs.size(); ++e)
      if (!passes[e]) needs[e].push_back(a);
  }
  std::vector<size_t> needed_by(atoms.size());
  for (const auto& n : needs) {
    r.always = r.always || n.empty();
    for (size_t a : n) ++needed_by[a];
  }
  if (r.always) return;
  for (const auto& n : needs) {
    size_t best = n.front();
    for (size_t a : n)
      if (needed_by[a] < needed_by[best] || (needed_by[a] == needed_by[best] && atoms[a].size() > atoms[best].size()))
        best = a;
    atoms_out.Add(atoms[best], tag);
  }
}

}  // namespace

bool MphMatcherGroup::Hit(uint32_t index, const Probe& p, std::string_view domain) const {
  const Record& rec = records_[index];
  if (!(rec.kinds & p.kinds)) return false;
  std::string_view text = domain.substr(p.at);
  if (rec.size != kLong) return rec.size == text.size() && EqualFolded(text, rec.text);
  uint32_t at[2];
  std::memcpy(at, rec.text, sizeof(at));
  return at[1] == text.size() && EqualFolded(text, long_.data() + at[0]);
}

bool MphMatcherGroup::Lookup(const Probe* probes, size_t n, std::string_view domain) const {
  // First every level-0 word, then the level-1 slots of the texts that pass its filter: the
  // loads of one step do not wait for each other.
  uint64_t mixed[kMaxProbes];
  uint32_t slots[kMaxProbes], which[kMaxProbes];
  size_t m = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t h = probes[k].hash;
    const uint32_t word = level0_[BucketOf(h) & mask0_];
    if (!(word & FilterBit(h))) continue;
    mixed[m] = seeded(h, word & kSeedMask);
    slots[m] = static_cast<uint32_t>(mixed[m] & mask1_);
    __builtin_prefetch(&level1_[slots[m]]);
    which[m++] = static_cast<uint32_t>(k);
  }
  for (size_t j = 0; j < m; ++j) {
    const uint32_t s = level1_[slots[j]];
    if ((s & 0xff) == mixed[j] >> 56 && s != kEmptySlot && Hit(s >> 8, probes[which[j]], domain)) return true;
  }
  for (uint32_t o : overflow_)
    for (size_t k = 0; k < n; ++k)
      if (Hit(o, probes[k], domain)) return true;
  return false;
}

struct MphMatcherGroup::PassState {
  size_t i;  // characters still to read
  size_t n = 0;
  size_t walk_end = 0;  // 0: no pattern of the automaton can occur
  uint64_t h = 0;
  uint32_t window = ACAutomaton::kStartWindow;
};

// Reads `domain` backwards from st.i until the start or until kMaxProbes probes are kept.
// Its own function, so that its state stays in registers.
template <bool kScan>
__attribute__((noinline)) void MphMatcherGroup::Pass(PassState& st, std::string_view domain, Probe* probes,
                                                     const uint64_t* heads) {
  const auto* text = reinterpret_cast<const uint8_t*>(domain.data());
  size_t i = st.i, n = st.n, walk_end = st.walk_end;
  uint64_t h = st.h;
  uint32_t window = st.window;
  while (i > 0 && n < kMaxProbes) {
    const uint8_t c = text[--i];
    h = h * kMphPrime + kLower[c];
    if constexpr (kScan) {
      window = ACAutomaton::Step(window, c);
      if (walk_end == 0 && ACAutomaton::Head(heads, window)) walk_end = ACAutomaton::WalkEnd(i);
    }
    probes[n] = Probe{h, static_cast<uint32_t>(i), kSuffix};
    n += c == '.';
  }
  st = PassState{i, n, walk_end, h, window};
}

bool MphMatcherGroup::Match(std::string_view domain) const {
  assert(built_);
  // The hot loop (Pass): the running hash, the automaton's window, and a probe at each "."
  // (stored every time and kept when the character is a dot: no branch to mispredict).
  const uint64_t* heads = ac_.Empty() ? nullptr : ac_.HeadBits();
  Probe probes[kMaxProbes + 1];
  PassState st{domain.size()};
  for (;;) {
    if (heads)
      Pass<true>(st, domain, probes, heads);
    else
      Pass<false>(st, domain, probes, nullptr);
    if (st.n < kMaxProbes) break;
    if (Lookup(probes, st.n, domain)) return true;
    st.n = 0;
  }
  size_t n = st.n, walk_end = st.walk_end;
  const uint64_t h = st.h;
  probes[n++] = Probe{h, 0, kWhole};
  if (Lookup(probes, n, domain)) return true;
  if (!heads && !regexes_->compiled) return false;
  uint8_t tags = ac_.EmptyTags();
  if (walk_end) {
    std::string_view part = domain.substr(0, walk_end);
    tags = ac_.Walk(part, kKeyword);
    // A text with a byte of 127 or more matches no substring pattern, but the literals of
    // the regular expressions are still looked for.
    if ((tags & kKeyword) && HasHigh(domain)) tags = static_cast<uint8_t>(ac_.Walk(part, kAtom) & ~kKeyword);
  } else if (HasHigh(domain)) {
    tags = static_cast<uint8_t>(tags & ~kKeyword);
  }
  if (tags & kKeyword) return true;
  if (!regexes_->compiled || (!regexes_->always && !(tags & kAtom))) return false;
  return MatchRegexes(domain);
}

bool MphMatcherGroup::MatchRegexes(std::string_view domain) const {
  bool upper = false;
  for (char c : domain) upper = upper || (c >= 'A' && c <= 'Z');
  if (!upper) return regexes_->set.Match(re2::StringPiece(domain.data(), domain.size()), nullptr);
  // The expressions see the text lower-cased (a copy only for a text with capitals).
  char small[256];
  std::string large;
  char* out = small;
  if (domain.size() > sizeof(small)) {
    large.resize(domain.size());
    out = large.data();
  }
  for (size_t i = 0; i < domain.size(); ++i) out[i] = static_cast<char>(kLower[static_cast<uint8_t>(domain[i])]);
  return regexes_->set.Match(re2::StringPiece(out, domain.size()), nullptr);
}

size_t MphMatcherGroup::MemoryUsage() const {
  return level0_.capacity() * 4 + level1_.capacity() * 4 + records_.capacity() * sizeof(Record) + long_.capacity() +
         overflow_.capacity() * 4 + ac_.MemoryUsage();
}

}  // namespace vexlo::common::strmatcher
