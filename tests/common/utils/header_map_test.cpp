/*
 * Checks that HeaderMap finds names regardless of case but keeps each name as first written. It
 * also checks that set replaces a value in place, SetIfAbsent adds only missing names, remove
 * ignores absent names, and names differing only in case collapse to one entry.
 */
#include "common/utils/header_map.h"

#include <gtest/gtest.h>

namespace vexlo::common::utils {
namespace {

TEST(HeaderMap, CaseInsensitiveNamesKeptAsWritten) {
  HeaderMap h{{"content-type", "text/plain"}, {"X-One", "1"}};
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  EXPECT_TRUE(h.has("x-one"));
  EXPECT_FALSE(h.get("X-Two"));

  h.set("CONTENT-TYPE", "text/html");  // replaced in place, name as first written
  h.SetIfAbsent("x-ONE", "ignored");
  h.SetIfAbsent("X-Two", "2");
  EXPECT_EQ(h.entries(), (std::vector<HeaderMap::Entry>{
                             {"content-type", "text/html"}, {"X-One", "1"}, {"X-Two", "2"}}));
  h.remove("X-ONE");
  h.remove("absent");
  EXPECT_EQ(h.entries(), (std::vector<HeaderMap::Entry>{{"content-type", "text/html"}, {"X-Two", "2"}}));
  // "A" and "a" name the same header, so construction keeps one entry; which value survives is not
  // checked here.
  EXPECT_EQ(HeaderMap({{"A", "1"}, {"a", "2"}}).size(), 1u);
}

}  // namespace
}  // namespace vexlo::common::utils
