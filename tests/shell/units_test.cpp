// The shell's pure pieces, in process: time text, log entries, the ring, request and reply
// coding, blank text.
#include <gtest/gtest.h>

#include "shell/constants.h"
#include "shell/handler.h"
#include "shell/log_ring.h"
#include "shell/process_log.h"
#include "shell/request.h"
#include "shell/time_text.h"

namespace vexlo::shell {
namespace {

// Each case is seconds since 1970, nanoseconds and an offset east of UTC in seconds. The fraction
// loses trailing zeros and disappears at zero, so 500000000 gives .5 and 1000 gives .000001. An
// offset of 0 prints Z, and 3 * 3600 prints +03:00 with the clock moved forward. Nanoseconds count
// forward from the whole second, so -1 with 999999999 is the last instant of 1969.
TEST(TimeText, Rfc3339WithNanosecondsAndOffset) {
  struct Case {
    int64_t secs;
    uint32_t nanos;
    int32_t offset;
    const char* want;
  } cases[] = {
      {-62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 123456789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1700000000, 500000000, 3 * 3600, "2023-11-15T01:13:20.5+03:00"},
      {1700000000, 1000, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20.000001-05:30"},
      {951782400, 10, 0, "2000-02-29T00:00:00.00000001Z"},
      {-1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRfc3339Nano(c.secs, c.nanos, c.offset), c.want) << c.secs;
  // No time at all prints the same year-1 instant as -62135596800 seconds.
  EXPECT_EQ(FormatLocalTime(std::nullopt), "0001-01-01T00:00:00Z");
}

// The prefix comes from the tm fields, where tm_year counts from 1900 and tm_mon from 0. A newline
// is added only when the text does not already end in one, so a CRLF ending stays and empty text
// still makes a line.
TEST(ProcessLog, EntryFormat) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(FormatEntry(t, "привет"), "2024/01/05 07:08:09 привет\n");
  EXPECT_EQ(FormatEntry(t, "done\n"), "2024/01/05 07:08:09 done\n");
  EXPECT_EQ(FormatEntry(t, "a\r\n"), "2024/01/05 07:08:09 a\r\n");
  EXPECT_EQ(FormatEntry(t, ""), "2024/01/05 07:08:09 \n");
}

TEST(LogRing, KeepsTheNewestAndHandsOutTheLast) {
  // write reports every byte it was given, trailing newline included, but the stored entry loses
  // that newline.
  LogRing ring(500, 1 << 20);
  EXPECT_TRUE(ring.last(60).empty());
  for (int i = 1; i <= 10; ++i) {
    std::string e = "e" + std::to_string(i) + "\n";
    EXPECT_EQ(ring.write(e), e.size());
  }
  auto ten = ring.last(60);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front(), "e1");
  // Entries e11 to e501 make 501 entries for 500 slots, so e1 is dropped. last(60) then gives the
  // newest 60 oldest first, from e442 (501 - 60 + 1) to e501.
  for (int i = 11; i <= 501; ++i) ring.write("e" + std::to_string(i));
  auto all = ring.last(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "e2");
  auto last = ring.last(60);
  ASSERT_EQ(last.size(), 60u);
  EXPECT_EQ(last.front(), "e442");
  EXPECT_EQ(last.back(), "e501");
  EXPECT_TRUE(ring.last(0).empty());
}

// Every trailing CR and LF goes and inner ones stay. An entry made only of line ends is kept as an
// empty string.
TEST(LogRing, TrimsEveryTrailingLineEnd) {
  LogRing ring(3, 1 << 20);
  EXPECT_EQ(ring.write("a\r\n\r\n"), 5u);
  ring.write("b\nc\n");
  ring.write("\r\n");
  EXPECT_EQ(ring.last(3), (std::vector<std::string>{"a", "b\nc", ""}));
}

TEST(LogRing, BoundedInBytesTooYetKeepsTheNewest) {
  LogRing ring(500, 100);
  for (int i = 0; i < 50; ++i) ring.write(std::string(30, static_cast<char>('a' + i % 26)));
  auto kept = ring.last(500);
  ASSERT_EQ(kept.size(), 3u);  // 90 bytes; a fourth would make 120
  // The last write is i = 49, and 49 % 26 = 23 gives 'x'.
  EXPECT_EQ(kept.back(), std::string(30, 'x'));
  ring.write(std::string(1000, 'z'));  // larger than the whole bound: alone, but kept
  EXPECT_EQ(ring.last(500), std::vector<std::string>{std::string(1000, 'z')});
}

// Control bytes are escaped one by one, trailing line ends are dropped first, and each byte that
// is not valid UTF-8 becomes \xNN. An inner newline stays escaped, so one message always stays one
// entry.
TEST(ProcessLog, MessagesStayOneEscapedLineOfBoundedLength) {
  struct Case {
    std::string message, logged;
  } cases[] = {
      {"plain привет", "plain привет"},
      {"a\nb", "a\\nb"},
      {"C:\\dir\\x", "C:\\dir\\x"},  // a backslash stays as it is
      {"x\r\n\r\n", "x"},
      {"forged\n2026/01/01 00:00:00 запущено обновление: /evil.exe", "forged\\n2026/01/01 00:00:00 запущено обновление: /evil.exe"},
      {"cr\rtab\tbell\x07" "esc\x1b[2Jdel\x7f", "cr\\rtab\\tbell\\x07esc\\x1b[2Jdel\\x7f"},
      {"nel\xc2\x85ls\xe2\x80\xa8", "nel\\x85ls\\u2028"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.message), c.logged) << c.message;

  // 100000 newlines escape to 200000 bytes, so the text is cut and ends in a space and a
  // three-byte ellipsis.
  std::string cut = LogText(std::string(100'000, '\n') + "y");
  EXPECT_LE(cut.size(), kMaxLogMessage + 8);
  EXPECT_TRUE(cut.starts_with("\\n\\n"));
  EXPECT_TRUE(cut.ends_with(" …"));
  // Cut between runes, never inside one.
  std::string runes = LogText(std::string(3000, 'a') + std::string(3000, '\0') + "я");
  EXPECT_TRUE(runes.ends_with(" …"));
  std::string ya;
  for (int i = 0; i < 2000; ++i) ya += "я";
  // After 2047 ASCII bytes the cut keeps 1024 whole two-byte runes, never half of one, and adds
  // the 4 marker bytes.
  EXPECT_EQ(LogText(std::string(2047, 'a') + ya).size(), 2047 + 2 * 1024 + 4u);
}

// Keys match in any letter case and unknown keys are skipped. JSON null decodes to an empty
// request, and a second value after the first fails the decode.
TEST(Request, FieldsByKeyInAnyCase) {
  auto r = DecodeRequest(R"({"CMD":"connect","Config":"{}","SERVER":"h","nAmE":"n","path":"/p","x":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cmd, "connect");
  EXPECT_EQ(r->config, "{}");
  EXPECT_EQ(r->server, "h");
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->path, "/p");
  auto empty = DecodeRequest("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->cmd, "");
  EXPECT_FALSE(DecodeRequest("{\"cmd\":\"status\"}\n{}"));
}

TEST(Response, KeysInOrderAndOnlyWhenSet) {
  EXPECT_EQ(EncodeResponse(Response{}), "{\"ok\":false}\n");
  Response r;
  r.ok = true;
  r.lines = {"a", "<b>"};
  EXPECT_EQ(EncodeResponse(r), "{\"ok\":true,\"lines\":[\"a\",\"\\u003cb\\u003e\"]}\n");
  Response s;
  s.error = "e";
  s.status = TunnelStatus{};
  s.status->server = "srv";
  s.status->error = "bad";
  s.status->state = kStateError;
  EXPECT_EQ(EncodeResponse(s),
            "{\"ok\":false,\"error\":\"e\",\"status\":{\"state\":\"error\",\"since\":\"0001-01-01T00:00:00Z\","
            "\"server\":\"srv\",\"error\":\"bad\",\"version\":\"1.0.2\"}}\n");
  Response bad;
  bad.error = "x\xff\xe2\x82y\xed\xa0\x80z\xf0\x9f\x98\x80";
  EXPECT_EQ(EncodeResponse(bad),
            "{\"ok\":false,\"error\":\"x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"
            "\xf0\x9f\x98\x80\"}\n");
}

// Empty text, or text made only of Unicode white space, is blank. Invalid or cut-short UTF-8, or a
// character outside that class, is not.
TEST(Handler, BlankMeansUnicodeWhiteSpaceOnly) {
  for (const char* s : {"", " ", "\t\n\v\f\r", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\x8a", "\xc2\x85", "\xe2\x80\xa8"})
    EXPECT_TRUE(IsBlank(s)) << s;
  for (const char* s : {"{}", " x ", "\xe2\x80\x8b", "\xff", "\xc2", "\xe2\x80"}) EXPECT_FALSE(IsBlank(s)) << s;
}

}  // namespace
}  // namespace vexlo::shell
