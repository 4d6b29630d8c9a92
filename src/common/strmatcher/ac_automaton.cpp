#include "common/strmatcher/ac_automaton.h"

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

}  // namespace

void ACAutomaton::Add(std::string_view pattern) {
  assert(!built_);
  for (char c : pattern)
    if (kSymbols[static_cast<uint8_t>(c)] < 0) return;  // can never occur in a matching text
  ++patterns_;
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

}  // namespace vexlo::common::strmatcher
