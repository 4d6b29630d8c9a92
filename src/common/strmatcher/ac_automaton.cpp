/*
 * Finds which tag bits of stored patterns occur in a text, using an Aho-Corasick automaton built
 * over reversed patterns. Add inserts each pattern last character first into a trie and marks its
 * opening symbols in the heads_ bitmap. Build turns the trie into a full transition table. Tags
 * scans the text backwards over a rolling window, then lets Walk follow one edge per character
 * over a prefix, or-ing the tags it passes.
 */
#include "common/strmatcher/ac_automaton.h"

#include <algorithm>
#include <cassert>

namespace vexlo::common::strmatcher {

namespace {

// Letters map case-insensitively to 0-25, digits to 26-35 and the 17 punctuation marks to 36-52;
// every other byte is kOutside.
constexpr std::array<uint8_t, 256> MakeSymbols() {
  std::array<uint8_t, 256> t{};
  for (auto& s : t) s = ACAutomaton::kOutside;
  for (int i = 0; i < 26; ++i) {
    t['a' + i] = static_cast<uint8_t>(i);
    t['A' + i] = static_cast<uint8_t>(i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(26 + i);
  constexpr std::string_view punct = "!$&'()*+,;=:%-._~";
  for (size_t i = 0; i < punct.size(); ++i) t[static_cast<uint8_t>(punct[i])] = static_cast<uint8_t>(36 + i);
  return t;
}

static_assert(36 + 17 == ACAutomaton::kAlphabet && ACAutomaton::kAlphabet < ACAutomaton::kOutside);

inline bool High(uint8_t c) { return c >= 127; }

}  // namespace

constexpr std::array<uint8_t, 256> ACAutomaton::kSymbols = MakeSymbols();

void ACAutomaton::Add(std::string_view pattern, uint8_t tag) {
  assert(!built_ && tag != 0);
  for (char c : pattern)
    if (kSymbols[static_cast<uint8_t>(c)] == kOutside) return;  // can never occur in a matching text
  ++patterns_;
  // The first one, two or three symbols read (the pattern's last characters) open its way;
  // the window positions before them may hold anything, kOutside included.
  size_t n = pattern.size();
  uint32_t head = 0;
  size_t k = std::min<size_t>(n, 3);
  for (size_t i = 0; i < k; ++i) head = head << 6 | kSymbols[static_cast<uint8_t>(pattern[n - 1 - i])];
  if (n > 0) {
    // For "ab", k = 2 and head = sym('b') << 6 | sym('a') = 64. Then free = 64, so all 64 windows
    // above << 12 | 64 are marked, one for each value in the third position.
    uint32_t free = 1u << (6 * (3 - k));
    for (uint32_t above = 0; above < free; ++above) {
      uint32_t w = above << (6 * k) | head;
      heads_[w >> 6] |= uint64_t(1) << (w & 63);
    }
  }
  uint32_t node = 0;
  // Reversed insertion matches Walk, which reads the text from its end.
  for (size_t i = n; i-- > 0;) {
    int s = kSymbols[static_cast<uint8_t>(pattern[i])];
    uint32_t next = nodes_[node].next[s];
    if (next == 0) {
      next = static_cast<uint32_t>(nodes_.size());
      nodes_[node].next[s] = next;
      nodes_.emplace_back();
    }
    node = next;
  }
  nodes_[node].tags |= tag;
}

void ACAutomaton::Build() {
  built_ = true;
  // Breadth first: every missing edge becomes the edge of the node's failure state, so
  // matching follows exactly one edge per character.
  std::vector<uint32_t> fail(nodes_.size(), 0);
  std::vector<uint32_t> queue;
  queue.reserve(nodes_.size());
  for (int s = 0; s < kAlphabet; ++s)
    if (uint32_t child = nodes_[0].next[s]) queue.push_back(child);
  for (size_t head = 0; head < queue.size(); ++head) {
    uint32_t node = queue[head];
    // Fail states lie at shallower depths, which breadth-first order finishes earlier, so the tags
    // copied from them are already final.
    nodes_[node].tags |= nodes_[fail[node]].tags;
    for (int s = 0; s < kAlphabet; ++s) {
      uint32_t child = nodes_[node].next[s];
      // Root children keep fail 0 and the root's own missing edges stay 0, so an unmatched symbol
      // leads back to the root.
      uint32_t via_fail = nodes_[fail[node]].next[s];
      if (child) {
        fail[child] = via_fail;
        queue.push_back(child);
      } else {
        nodes_[node].next[s] = via_fail;
      }
    }
  }
}

uint8_t ACAutomaton::Tags(std::string_view text) const {
  assert(built_);
  if (patterns_ == 0) return 0;
  uint32_t window = kStartWindow;
  size_t end = 0;
  for (size_t i = text.size(); i-- > 0;) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    // A byte of 127 or above gives 0 at once.
    if (High(c)) return 0;
    window = Step(window, c);
    // WalkEnd is called only for the first window, reading from the end, that passes Head.
    if (end == 0 && Head(window)) end = WalkEnd(i);
  }
  if (end == 0) return EmptyTags();
  return Walk(text.substr(0, end));
}

uint8_t ACAutomaton::Walk(std::string_view text, uint8_t stop) const {
  uint32_t node = 0;
  uint8_t found = nodes_[0].tags;
  for (size_t i = text.size(); i-- > 0 && !(found & stop);) {
    uint8_t s = kSymbols[static_cast<uint8_t>(text[i])];
    if (s == kOutside) {
      // A character no pattern can contain breaks every partial match, so the walk restarts at the
      // root.
      node = 0;
      continue;
    }
    node = nodes_[node].next[s];
    found |= nodes_[node].tags;
  }
  return found;
}

// Counts reserved capacity rather than size, with heads_ as 8-byte words.
size_t ACAutomaton::MemoryUsage() const { return nodes_.capacity() * sizeof(Node) + heads_.capacity() * 8; }

}  // namespace vexlo::common::strmatcher
