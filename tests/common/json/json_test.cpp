/*
 * Checks that parsing keeps a document as written: members stay in order, duplicates are kept,
 * number literals are preserved and source spans survive, and syntax errors carry an offset and a
 * message. The writer side must escape, optionally sort and print numbers so that they parse back
 * to the same value.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

using namespace vexlo::common::json;

TEST(Json, KeepsMembersInOrderWithDuplicatesAndSpans) {
  std::string doc = R"({"a":1, "B":[true,null], "a" : "x\u00e9\n"})";
  auto out = parse(doc);
  ASSERT_TRUE(out.value) << out.error.message;
  const Value& v = *out.value;
  // Duplicate keys stay as separate members, so three appear although find returns only one of
  // them.
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.find("a")->text(), "x\xc3\xa9\n");  // last duplicate wins
  // FindCi matches B for b, while find is exact and returns null.
  EXPECT_EQ(v.FindCi("b")->items().size(), 2u);
  EXPECT_EQ(v.find("b"), nullptr);
  // raw slices the text passed in by the value's span, so source spacing inside the value
  // survives.
  EXPECT_EQ(v.members()[1].value.raw(doc), "[true,null]");
  EXPECT_EQ(v.members()[0].value.raw(doc), "1");
}

TEST(Json, ExactKeyBeatsCaseInsensitiveMatch) {
  auto v = *parse(R"({"Cmd":"a","cmd":"b","CMD":"c"})").value;
  // When several keys match case-insensitively, the exact one wins; when none is exact, the last
  // match, "CMD", is returned.
  EXPECT_EQ(v.FindCi("cmd")->text(), "b");
  EXPECT_EQ(v.FindCi("cMd")->text(), "c");
}

TEST(Json, NumbersKeepTheirLiteral) {
  struct Case { const char* text; bool integer; std::optional<int64_t> i; } cases[] = {
      {"12", true, 12}, {"-3", true, -3}, {"1.0", false, std::nullopt}, {"1e3", false, std::nullopt},
      {"99999999999999999999", true, std::nullopt}};
  for (auto& c : cases) {
    auto v = *parse(c.text).value;
    // Digits alone count as an integer literal even when the value overflows int64, in which case
    // AsInt64 is empty; 1.0 and 1e3 are not integer literals.
    EXPECT_EQ(v.IsIntegerLiteral(), c.integer) << c.text;
    EXPECT_EQ(v.AsInt64(), c.i) << c.text;
  }
  EXPECT_DOUBLE_EQ(parse("1e3").value->AsDouble(), 1000);
}

TEST(Json, SyntaxErrorsNameTheOffset) {
  // Offsets point at the offending character, or at the end of input for truncated text, e.g. 3
  // for "tru" and 1 for "-".
  struct Case { const char* text; size_t offset; const char* message; } cases[] = {
      {"", 0, "unexpected end of JSON input"},
      {"{\"a\":1,}", 7, "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", 3, "invalid character '2' after array element"},
      {"{\"a\" 1}", 5, "invalid character '1' after object key"},
      {"tru", 3, "unexpected end of JSON input"},
      {"nul!", 3, "invalid character '!' in literal null (expecting 'l')"},
      {"{'a':1}", 1, "invalid character '\\'' looking for beginning of object key string"},
      {"\"a\x01\"", 2, "invalid character '\\x01' in string literal"},
      {"01", 1, "invalid character '1' after top-level value"},
      {"-", 1, "unexpected end of JSON input"},
  };
  for (auto& c : cases) {
    auto out = parse(c.text);
    ASSERT_FALSE(out.value) << c.text;
    EXPECT_EQ(out.error.offset, c.offset) << c.text;
    EXPECT_EQ(out.error.message, c.message) << c.text;
  }
}

TEST(Json, PrefixParseStopsAfterTheValue) {
  auto out = ParsePrefix("{\"a\":1} trailing junk");
  ASSERT_TRUE(out.value);
  // consumed is 8: the seven bytes of the object plus the space after it, while parse refuses any
  // trailing non-space text.
  EXPECT_EQ(out.consumed, 8u);
  EXPECT_FALSE(parse("{} x").value);
}

TEST(Json, DeepNestingFailsInsteadOfOverflowingTheStack) {
  // A hundred thousand open brackets hit the depth limit before the missing closers are reached,
  // so the error is the depth message and not end of input.
  std::string deep(100000, '[');
  auto out = parse(deep);
  EXPECT_FALSE(out.value);
  EXPECT_EQ(out.error.message, "exceeded max depth");
}

TEST(Json, SurrogatePairsAndLoneSurrogates) {
  EXPECT_EQ(parse(R"("\ud83d\ude00")").value->text(), "\xF0\x9F\x98\x80");
  // A high surrogate followed by an ordinary character becomes one replacement rune, and the
  // character is kept.
  EXPECT_EQ(parse(R"("\ud83dx")").value->text(), "\xEF\xBF\xBDx");
}

TEST(Json, CompactWriterEscapesAndSorts) {
  auto v = *parse(R"({"b":"<a&b>\u0001\"","a":[1.5,-0,1e400],"c":null})").value;
  EXPECT_EQ(to_string(v), R"({"b":"\u003ca\u0026b\u003e\u0001\"","a":[1.5,-0,1e400],"c":null})");
  EXPECT_EQ(to_string(v, {.sort_keys = true, .escape_html = false}),
            R"({"a":[1.5,-0,1e400],"b":"<a&b>\u0001\"","c":null})");
}

TEST(Json, NumbersWriteAsShortestRoundTrip) {
  struct Case { double d; const char* text; } cases[] = {
      {0, "0"}, {1, "1"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"}, {1.0 / 3, "0.3333333333333333"}};
  for (auto& c : cases) {
    std::string out;
    // Each text must parse back to the same double; 1/3 needs sixteen digits, 1e21 switches to
    // exponent form while 1e20 does not, and 1e-7 uses an exponent while 0.000001 does not.
    WriteNumber(c.d, out);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(parse(out).value->AsDouble(), c.d);
  }
}

TEST(Json, RoundTripsThroughTheWriter) {
  std::string doc = R"({"k":["x",{"y":true,"z":false}],"n":-12,"s":"\u2028é"})";
  auto v = *parse(doc).value;
  // U+2028 stays escaped on output, while é is written as raw bytes.
  EXPECT_EQ(to_string(v), R"({"k":["x",{"y":true,"z":false}],"n":-12,"s":"\u2028é"})");
}
