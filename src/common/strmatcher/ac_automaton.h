#pragma once
// A substring automaton (Aho-Corasick) over the characters of host names: the 26 letters
// (either case is the same symbol), the digits and ! $ & ' ( ) * + , ; = : % - . _ ~.
// Patterns and texts are read from their last character to their first. A pattern holding
// a character outside that alphabet never matches; such a character in a text starts the
// automaton over; a text holding a byte of 127 or more never matches.
//
// Each pattern carries a tag (a bit); a walk answers the tags of the patterns found, so one
// automaton can look for several kinds of pattern at once.
//
// Most texts match nothing. Before the automaton runs, the text is scanned against the
// automaton's first states: the last three symbols read form a window of 18 bits (6 per
// symbol, 63 for a character outside the alphabet), and one bitmap of 32 KiB says which
// windows end on the first one, two or three symbols (in reading order) of some pattern.
// Only a text that reaches one of them is walked through the automaton itself. The window
// step is public so that a caller already reading the text can run the scan in its own pass.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vexlo::common::strmatcher {

class ACAutomaton {
 public:
  static constexpr int kAlphabet = 53;
  static constexpr uint8_t kOutside = 63;  // a character outside the alphabet (and bytes of 127 or more)
  static constexpr uint32_t kWindowMask = (1u << 18) - 1;
  static constexpr uint32_t kStartWindow = kWindowMask;  // no symbol read yet

  // The symbol of each byte: 0 to 52, or kOutside.
  static const std::array<uint8_t, 256> kSymbols;

  void Add(std::string_view pattern, uint8_t tag = 1);
  // Completes the automaton; Add after Build is not allowed.
  void Build();
  // True when some pattern occurs in `text`.
  bool Match(std::string_view text) const { return Tags(text) != 0; }
  // The tags of the patterns occurring in `text` (0 for a text holding a byte of 127 or more).
  uint8_t Tags(std::string_view text) const;
  bool Empty() const { return patterns_ == 0; }
  // The tags of the empty pattern, found in every text without a byte of 127 or more.
  uint8_t EmptyTags() const { return nodes_[0].tags; }
  // Bytes held by the automaton and its prefilter.
  size_t MemoryUsage() const;

  // The window after reading byte `c` (texts are read from their end).
  static uint32_t Step(uint32_t window, uint8_t c) { return ((window << 6) | kSymbols[c]) & kWindowMask; }
  // Whether the last symbol read may begin a pattern: the text must then be walked.
  bool Head(uint32_t window) const { return Head(heads_.data(), window); }
  // The same over HeadBits(), for a caller's loop that keeps the pointer at hand.
  const uint64_t* HeadBits() const { return heads_.data(); }
  static bool Head(const uint64_t* bits, uint32_t window) { return bits[window >> 6] >> (window & 63) & 1; }
  // Where a walk must begin when Head first held after reading text[i] (the window holds
  // text[i] to text[i + 2]): every pattern occurring in the text lies in
  // text.substr(0, WalkEnd(i)), so walking that finds them all.
  static size_t WalkEnd(size_t i) { return i + 3; }
  // The tags of the patterns occurring in `text`; bytes of 127 or more start over like other
  // characters outside the alphabet. The walk ends early once a tag in `stop` is found.
  uint8_t Walk(std::string_view text, uint8_t stop = 0xff) const;

 private:
  struct Node {
    std::array<uint32_t, kAlphabet> next{};  // 0: none (the root is never a target while building)
    uint8_t tags = 0;
  };
  std::vector<Node> nodes_{1};
  std::vector<uint64_t> heads_ = std::vector<uint64_t>((kWindowMask + 1) / 64);
  size_t patterns_ = 0;
  bool built_ = false;
};

}  // namespace vexlo::common::strmatcher
