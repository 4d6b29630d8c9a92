/*
 * Tests the string matchers at three levels: single matchers made by NewMatcher, the
 * MphMatcherGroup that holds many patterns and answers only whether any of them matches, and the
 * ACAutomaton that finds keywords, plus the index groups that report which patterns matched.
 * Groups are filled with AddPattern or Add and must get Build before Match. A new group or
 * automaton is made for each case so that no earlier pattern can make a row pass. A seeded random
 * test checks the group against a plain loop over single matchers.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "common/strmatcher/ac_automaton.h"
#include "common/strmatcher/matcher_group.h"
#include "common/strmatcher/matchers.h"
#include "common/strmatcher/mph_matcher.h"

namespace vexlo::common::strmatcher {
namespace {

// One table row: the pattern of the given type must match the text exactly when match is true.
struct Case {
  Type type;
  const char* pattern;
  const char* text;
  bool match;
};

// Each matcher alone and the router's group holding only that pattern agree with the table.
TEST(StrMatcher, SinglePatternTable) {
  // Domain matches the name itself or any name ending in a dot plus the pattern, so badexample.com
  // fails. Substr needs the keyword unbroken, so exa.m fails. A Regex searches anywhere unless it
  // is anchored.
  const Case cases[] = {
      {Type::Domain, "example.com", "example.com", true},
      {Type::Domain, "example.com", "a.example.com", true},
      {Type::Domain, "example.com", "badexample.com", false},
      {Type::Domain, "example.com", "example.com.cn", false},
      {Type::Full, "example.com", "example.com", true},
      {Type::Full, "example.com", "a.example.com", false},
      {Type::Substr, "exam", "example.com", true},
      {Type::Substr, "exam", "a.example.com", true},
      {Type::Substr, "exam", "badexample.com", true},
      {Type::Substr, "exam", "exa.m", false},
      {Type::Regex, R"(^a\.)", "a.example.com", true},
      {Type::Regex, R"(^a\.)", "ba.example.com", false},
      {Type::Regex, "^[^.]*$", "localhost", true},
      {Type::Regex, "^[^.]*$", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    auto m = NewMatcher(c.type, c.pattern);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ((*m)->Match(c.text), c.match);
    MphMatcherGroup g;
    // AddPattern returns false on success and true on error (see BadRegexIsAnError).
    ASSERT_FALSE(g.AddPattern(c.pattern, c.type));
    g.Build();
    EXPECT_EQ(g.Match(c.text), c.match);
  }
  EXPECT_EQ((*NewMatcher(Type::Domain, "x.org"))->String(), "domain:x.org");
  EXPECT_EQ((*NewMatcher(Type::Substr, "x"))->String(), "keyword:x");
  EXPECT_EQ((*NewMatcher(Type::Full, "x"))->String(), "full:x");
  EXPECT_EQ((*NewMatcher(Type::Regex, "x+"))->String(), "regexp:x+");
  EXPECT_EQ(NewMatcher(static_cast<Type>(9), "x").error().Message(), "unk type");
  EXPECT_FALSE(NewMatcher(Type::Regex, "(").ok());
}

TEST(StrMatcher, RouterGroupLowerCasesFullAndDomainPatterns) {
  MphMatcherGroup g;
  // The group lower-cases Full and Domain patterns as they come in, so the capitals here still
  // match lower-case texts.
  ASSERT_FALSE(g.AddPattern("Example.COM", Type::Domain));
  g.Build();
  EXPECT_TRUE(g.Match("mail.example.com"));
  EXPECT_TRUE(g.Match("example.com"));
  EXPECT_FALSE(g.Match("mail.example.org"));
}

TEST(StrMatcher, BadRegexIsAnError) {
  MphMatcherGroup g;
  // A bad regular expression is reported by AddPattern itself, before any Build.
  EXPECT_TRUE(g.AddPattern("(", Type::Regex));
}

TEST(StrMatcher, FullPatternStartingWithDotMatchesOnlyItself) {
  MphMatcherGroup g;
  // A leading dot does not turn a Full pattern into a suffix rule: a.example.com ends with
  // .example.com but is not equal to it.
  ASSERT_FALSE(g.AddPattern(".example.com", Type::Full));
  g.Build();
  EXPECT_TRUE(g.Match(".example.com"));
  EXPECT_FALSE(g.Match("a.example.com"));
}

// The group reads texts without case, looks up every suffix of a name of many labels, and
// never lets a byte of 127 or more into a substring match (though a regular expression may
// still match such a text).
TEST(StrMatcher, RouterGroupTextEdges) {
  // deep.substr(3) drops l0. and leaves 20 labels; the x. + deep row shows a dot boundary is
  // needed, since x + deep fails.
  std::string deep;  // 21 labels
  for (int i = 0; i < 20; ++i) deep += "l" + std::to_string(i) + ".";
  deep += "com";
  std::string shouted = deep;
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Full fails on the trailing dot of EXAMPLE.COM. and Substr fails once the text holds \xc3,
  // while Domain and Regex still match. Regex patterns are not case-folded, so ^Mail\. misses the
  // lowered text.
  const struct {
    Type type;
    std::string pattern, text;
    bool match;
  } cases[] = {
      {Type::Domain, "example.com", "Mail.EXAMPLE.com", true},
      {Type::Domain, "Example.COM", "MAIL.example.Com", true},
      {Type::Full, "example.com", "EXAMPLE.COM", true},
      {Type::Full, "example.com", "EXAMPLE.COM.", false},
      {Type::Substr, "exam", "BadExample.net", true},
      {Type::Substr, "exam", "\xc3.example.com", false},
      {Type::Domain, "example.com", "\xc3.example.com", true},
      {Type::Regex, R"(^mail\.)", "MAIL.example.com", true},
      {Type::Regex, R"(^Mail\.)", "MAIL.example.com", false},
      {Type::Regex, R"(ample\.com)", "ex\xc3" "ample.com", true},
      {Type::Domain, deep.substr(3), "x." + deep, true},
      {Type::Domain, deep, "x." + shouted, true},
      {Type::Domain, deep, "x" + deep, false},
      {Type::Full, deep, shouted, true},
      {Type::Full, deep, deep.substr(3), false},
      {Type::Domain, "l19.com", deep, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.text);
    MphMatcherGroup g;
    ASSERT_FALSE(g.AddPattern(c.pattern, c.type));
    g.Build();
    EXPECT_EQ(g.Match(c.text), c.match);
  }
}

// Characters outside the host-name alphabet: a keyword holding one never matches; in a text
// one starts the automaton over (no match across it); a byte of 127 or more in a text means
// no match at all.
TEST(StrMatcher, AutomatonAlphabetEdges) {
  // Trace for ab against a/b: a is read, the slash starts over, and b alone is no match; abc
  // against ab/c fails the same way. Pattern and text both fold case. The empty keyword matches
  // any text without a high byte, the empty text included.
  struct {
    const char* pattern;
    std::string text;
    bool match;
  } cases[] = {
      {"a/b", "a/b", false},
      {"a b", "xa by", false},
      {"ab", "a/b", false},
      {"ab", "xab/y", true},
      {"ab", "y/xab", true},
      {"AB", "xaby", true},
      {"ab", "xAby", true},
      {"ab", "ab\x80", false},
      {"ab", std::string("ab\x7f"), false},
      {"~_", "x~_y", true},
      {"b", "/b", true},
      {"abc", "ab/c", false},
      {"", "", true},
      {"", "x/y", true},
      {"", "x\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    ACAutomaton ac;
    ac.Add(c.pattern);
    ac.Build();
    EXPECT_EQ(ac.Match(c.text), c.match);
  }
}

// The fast group against a plain list of matchers over random names and patterns.
TEST(StrMatcher, RouterGroupAgreesWithLinearMatching) {
  std::mt19937 rng(20261216);
  // A small alphabet makes patterns and names collide often, and a dot inside a word can give
  // empty labels.
  const std::string alphabet = "abcd.-1";
  auto word = [&](size_t min, size_t max) {
    std::uniform_int_distribution<size_t> len(min, max), ch(0, alphabet.size() - 1);
    std::string s(len(rng), 'a');
    for (auto& c : s) c = alphabet[ch(rng)];
    return s;
  };
  auto name = [&] {
    // Usually 1 to 4 labels, but about one call in eight allows up to 24 for long names.
    std::uniform_int_distribution<int> labels(1, rng() % 8 == 0 ? 24 : 4);
    std::string s = word(1, 3);
    for (int i = labels(rng); i > 1; --i) s += "." + word(1, 3);
    // About one dot in seven becomes b, which merges two labels into a near-miss name.
    for (auto& c : s)
      if (c == '.' && s.size() > 1 && rng() % 7 == 0) c = 'b';
    return s;
  };
  // Shapes with and without literals the regex prefilter can look for (too short, outside the
  // automaton's alphabet, alternatives, case-insensitive).
  auto regex = [&]() -> std::string {
    // Case 4 appends a slash, which no generated name holds, so those regexes never match. Case 3
    // matches an upper-case word without regard to case.
    switch (rng() % 5) {
      case 0: return "^" + word(1, 2) + "\\.";
      case 1: return word(3, 5) + "[0-9a]+\\." + word(1, 2);
      case 2: return "(" + word(3, 4) + "|" + word(1, 2) + ")$";
      case 3: {
        std::string w = word(3, 4);
        for (auto& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "(?i)" + w;
      }
      default: return word(3, 4) + "/";
    }
  };
  const Type types[] = {Type::Full, Type::Domain, Type::Substr, Type::Regex};
  // The first twenty rounds hold at most 8 patterns and the rest up to 400; a count of 0 checks
  // that an empty group matches nothing.
  for (int round = 0; round < 40; ++round) {
    MphMatcherGroup fast;
    std::vector<std::pair<Type, std::unique_ptr<Matcher>>> slow;
    std::uniform_int_distribution<int> count(0, round < 20 ? 8 : 400);
    for (int i = count(rng); i > 0; --i) {
      Type t = types[rng() % (round % 3 == 0 ? 4 : 3)];
      std::string p = t == Type::Regex ? regex() : t == Type::Substr ? word(1, 6) : name();
      ASSERT_FALSE(fast.AddPattern(p, t));
      slow.emplace_back(t, std::move(*NewMatcher(t, p)));
    }
    fast.Build();
    for (int i = 0; i < 400; ++i) {
      // Some texts carry capitals, some a byte of 127 or more: the group matches the text
      // lower-cased, and substring patterns never match such a byte.
      std::string text = name();
      if (i % 3 == 1)
        for (auto& c : text)
          if (rng() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Every seventh text gets \xc3 at a random position, with both ends possible (size + 1
      // slots).
      if (i % 7 == 2) text.insert(rng() % (text.size() + 1), 1, '\xc3');
      const std::string lower = ToLowerAscii(text);
      const bool high = lower.find('\xc3') != std::string::npos;
      bool expected = false;
      // Expected is true if any reference matcher matches the lowered text; Substr matchers are
      // skipped when the text holds the high byte.
      for (const auto& [t, m] : slow) expected = expected || (!(high && t == Type::Substr) && m->Match(lower));
      ASSERT_EQ(fast.Match(text), expected) << "round " << round << " text " << text;
    }
  }
}

// Add returns 1-based indexes in insertion order, and the failed regex takes none, so first holds
// 4 patterns and IndexMatcherGroup shifts second's index 1 to 5. The order shown puts the Full hit
// 2 first, then the Domain hits from the longer suffix 4 to the shorter 1, then the Substr hit 3.
TEST(StrMatcher, IndexGroupsReportIndexesInOrder) {
  auto first = std::make_shared<MatcherGroup>();
  EXPECT_EQ(*first->Add(Type::Domain, "example.com"), 1u);
  EXPECT_EQ(*first->Add(Type::Full, "a.example.com"), 2u);
  EXPECT_EQ(*first->Add(Type::Substr, "exa"), 3u);
  EXPECT_EQ(*first->Add(Type::Domain, "a.example.com"), 4u);
  EXPECT_FALSE(first->Add(Type::Regex, "(").ok());
  auto second = std::make_shared<MatcherGroup>();
  EXPECT_EQ(*second->Add(Type::Domain, "org"), 1u);
  IndexMatcherGroup all;
  all.Add(first);
  all.Add(second);
  EXPECT_EQ(first->Match("a.example.com"), (std::vector<uint32_t>{2, 4, 1, 3}));
  EXPECT_EQ(all.Match("a.example.com"), (std::vector<uint32_t>{2, 4, 1, 3}));
  EXPECT_EQ(all.Match("x.org"), (std::vector<uint32_t>{5}));
  EXPECT_TRUE(all.Match("x.net").empty());
  EXPECT_EQ(all.Size(), 5u);
}

}  // namespace
}  // namespace vexlo::common::strmatcher
