// The one UTF-8 decoder: what is valid, what is replaced, where text may be cut.
#include <gtest/gtest.h>

#include "common/encoding/utf8.h"

namespace vexlo::common::encoding {
namespace {

TEST(Utf8, DecodesValidAndRefusesBrokenSequences) {
  struct Case {
    std::string bytes;
    uint32_t code;
    size_t len;
    bool valid;
  } cases[] = {
      {"A", 'A', 1, true},
      {"\xc2\xa0", 0xA0, 2, true},
      {"\xe2\x80\xa8", 0x2028, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xc0\xaf", kReplacementRune, 1, false},      // overlong
      {"\xe0\x80\xaf", kReplacementRune, 1, false},  // overlong
      {"\xf0\x80\x80\xaf", kReplacementRune, 1, false},
      {"\xed\xa0\x80", kReplacementRune, 1, false},  // surrogate
      {"\xf4\x90\x80\x80", kReplacementRune, 1, false},  // above U+10FFFF
      {"\xe2\x82", kReplacementRune, 1, false},      // cut short
      {"\x80", kReplacementRune, 1, false},
      {"\xff", kReplacementRune, 1, false},
  };
  for (const auto& c : cases) {
    // An invalid sequence reports length 1 even when its lead byte announces more, as in the
    // cut-short case, so a caller advances one byte at a time.
    Rune r = DecodeRune(c.bytes, 0);
    EXPECT_EQ(r.code, c.code) << c.bytes;
    EXPECT_EQ(r.len, c.len) << c.bytes;
    EXPECT_EQ(r.valid, c.valid) << c.bytes;
    // Valid cases must round-trip: encoding the decoded code point gives back the same bytes.
    if (c.valid) {
      std::string back;
      AppendRune(c.code, back);
      EXPECT_EQ(back, c.bytes);
    }
  }
  std::string s;
  // A surrogate and a value above U+10FFFF cannot be encoded, so each one is written as the
  // three-byte replacement rune.
  AppendRune(0xD800, s);
  AppendRune(0x110000, s);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, ReplacesEachBadByte) {
  // Each bad byte gets its own replacement: the lone byte and the two bytes of the cut sequence
  // give three before y, the three surrogate bytes give three more, and the valid four-byte rune
  // passes through.
  EXPECT_EQ(ValidUtf8("x\xff\xe2\x82y\xed\xa0\x80z\xf0\x9f\x98\x80"),
            "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace vexlo::common::encoding
