#pragma once
// A substring automaton (Aho-Corasick) over the characters of host names: the 26 letters
// (either case is the same symbol), the digits and ! $ & ' ( ) * + , ; = : % - . _ ~.
// Patterns and texts are read from their last character to their first. A pattern holding
// a character outside that alphabet never matches; such a character in a text starts the
// automaton over; a text holding a byte of 127 or more never matches.
//
// Most texts match nothing. Before the automaton runs, the text is scanned against the
// automaton's first states: the patterns' first one, two or three symbols (in reading order)
// kept as bitmaps small enough to stay in the cache. Only a text that reaches one of them is
// walked through the automaton itself.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vexlo::common::strmatcher {

class ACAutomaton {
 public:
  static constexpr int kAlphabet = 53;

  void Add(std::string_view pattern);
  // Completes the automaton; Add after Build is not allowed.
  void Build();
  // True when some pattern occurs in `text`.
  bool Match(std::string_view text) const;
  bool Empty() const { return patterns_ == 0; }
  // Bytes held by the automaton and its prefilter.
  size_t MemoryUsage() const;

 private:
  static constexpr size_t kTrigrams = size_t(kAlphabet) * kAlphabet * kAlphabet;
  bool Walk(std::string_view text) const;

  struct Node {
    std::array<uint32_t, kAlphabet> next{};  // 0: none (the root is never a target while building)
    bool match = false;
  };
  std::vector<Node> nodes_{1};
  // The first symbols of the patterns of length 1, 2 and 3 or more, as bitmaps.
  std::vector<uint64_t> heads1_ = std::vector<uint64_t>(1), heads2_ = std::vector<uint64_t>((kAlphabet * kAlphabet + 63) / 64),
                        heads3_ = std::vector<uint64_t>((kTrigrams + 63) / 64);
  size_t patterns_ = 0;
  bool built_ = false;
};

}  // namespace vexlo::common::strmatcher
