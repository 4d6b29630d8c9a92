#include "common/strmatcher/ac_automaton.h"

#include <algorithm>
#include <cassert>

namespace vexlo::common::strmatcher {

namespace {

constexpr int8_t kOutside = -1;  // not in the alphabet: starts over
constexpr int8_t kHigh = -2;     // 127 or more: the text never matches

constexpr std::array<int8_t, 256> MakeSymbols() {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = i >= 127 ? kHigh : kOutside;
  for (int i = 0; i < 26; ++i) {
    t['a' + i] = static_cast<int8_t>(i);
    t['A' + i] = static_cast<int8_t>(i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(26 + i);
  constexpr std::string_view punct = "!$&'()*+,;=:%-._~";
  for (size_t i = 0; i < punct.size(); ++i) t[static_cast<uint8_t>(punct[i])] = static_cast<int8_t>(36 + i);
  return t;
}

constexpr auto kSymbols = MakeSymbols();
static_assert(36 + 17 == ACAutomaton::kAlphabet);

inline void SetBit(std::vector<uint64_t>& bits, size_t i) { bits[i / 64] |= uint64_t(1) << (i % 64); }
inline bool TestBit(const std::vector<uint64_t>& bits, size_t i) { return bits[i / 64] >> (i % 64) & 1; }

}  // namespace

void ACAutomaton::Add(std::string_view pattern) {
  assert(!built_);
  for (char c : pattern)
    if (kSymbols[static_cast<uint8_t>(c)] < 0) return;  // can never occur in a matching text
  ++patterns_;
  // The first three symbols read (the pattern's last three characters) open its way.
  size_t head = 0, n = pattern.size();
  for (size_t k = 0; k < std::min<size_t>(n, 3); ++k) head = head * kAlphabet + static_cast<size_t>(kSymbols[static_cast<uint8_t>(pattern[n - 1 - k])]);
  if (n == 1) SetBit(heads1_, head);
  if (n == 2) SetBit(heads2_, head);
  if (n >= 3) SetBit(heads3_, head);
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    int s = kSymbols[static_cast<uint8_t>(pattern[i])];
    uint32_t next = nodes_[node].next[s];
    if (next == 0) {
      next = static_cast<uint32_t>(nodes_.size());
      nodes_[node].next[s] = next;
      nodes_.emplace_back();
    }
    node = next;
  }
  nodes_[node].match = true;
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
    nodes_[node].match = nodes_[node].match || nodes_[fail[node]].match;
    for (int s = 0; s < kAlphabet; ++s) {
      uint32_t child = nodes_[node].next[s];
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

bool ACAutomaton::Match(std::string_view text) const {
  assert(built_);
  if (patterns_ == 0) return false;
  if (nodes_[0].match) {  // the empty pattern
    for (char c : text)
      if (kSymbols[static_cast<uint8_t>(c)] == kHigh) return false;
    return true;
  }
  // The prefilter: a window over the last three symbols read, as many of them as are valid.
  size_t window = 0;
  int valid = 0;
  for (size_t i = text.size(); i-- > 0;) {
    int s = kSymbols[static_cast<uint8_t>(text[i])];
    if (s < 0) {
      if (s == kHigh) return false;
      valid = 0;
      continue;
    }
    window = (window * kAlphabet + static_cast<size_t>(s)) % kTrigrams;
    valid = std::min(valid + 1, 3);
    // A pattern starts being read at symbol i: its first symbols are the window's last ones.
    if (TestBit(heads1_, static_cast<size_t>(s)) || (valid >= 2 && TestBit(heads2_, window % (kAlphabet * kAlphabet))) ||
        (valid == 3 && TestBit(heads3_, window)))
      return Walk(text);
  }
  return false;
}

bool ACAutomaton::Walk(std::string_view text) const {
  uint32_t node = 0;
  bool hit = false;
  for (size_t i = text.size(); i-- > 0;) {
    int s = kSymbols[static_cast<uint8_t>(text[i])];
    if (s < 0) {
      if (s == kHigh) return false;
      node = 0;
      continue;
    }
    node = nodes_[node].next[s];
    hit = hit || nodes_[node].match;
  }
  return hit;
}

size_t ACAutomaton::MemoryUsage() const {
  return nodes_.capacity() * sizeof(Node) + (heads1_.capacity() + heads2_.capacity() + heads3_.capacity()) * 8;
}

}  // namespace vexlo::common::strmatcher
