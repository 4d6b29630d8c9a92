#pragma once
// A substring automaton (Aho-Corasick) over the characters of host names: the 26 letters
// (either case is the same symbol), the digits and ! $ & ' ( ) * + , ; = : % - . _ ~.
// Patterns and texts are read from their last character to their first. A pattern holding
// a character outside that alphabet never matches; such a character in a text starts the
// automaton over; a text holding a byte of 127 or more never matches.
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

 private:
  struct Node {
    std::array<uint32_t, kAlphabet> next{};  // 0: none (the root is never a target while building)
    bool match = false;
  };
  std::vector<Node> nodes_{1};
  size_t patterns_ = 0;
  bool built_ = false;
};

}  // namespace vexlo::common::strmatcher
