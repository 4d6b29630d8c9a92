// What the root service drops from a document any local user may send.
#include <gtest/gtest.h>

#include "shell/neutralise.h"

namespace vexlo::shell {
namespace {

// "notes" counts one entry per item dropped. Log file paths go, but "none" and "" stay. api,
// metrics and reverse go while stats stays. A webhook and ext references whose file part is a path
// or ".." go, while bare file names stay.
TEST(Neutralise, DropsWhatWouldActForTheUser) {
  struct Case {
    const char* what;
    const char* doc;
    const char* want;
    size_t notes;
  } cases[] = {
      {"log files", R"({"log":{"access":"/etc/passwd","error":"/root/x","loglevel":"info"}})",
       R"({"log":{"loglevel":"info"}})", 2},
      {"none and empty stay", R"({"log":{"access":"none","error":""}})", R"({"log":{"access":"none","error":""}})", 0},
      {"sections", R"({"api":{"tag":"api"},"metrics":{},"reverse":{},"stats":{}})", R"({"stats":{}})", 3},
      {"webhook and foreign geo files",
       R"({"routing":{"rules":[{"webhook":{"url":"http://x"},"domain":["ext:/etc/shadow:x","ext:my.dat:a","geosite:cn"],)"
       R"("ip":["ext-ip:../x:y","ext:geoip.dat:z"],"outboundTag":"d"}]}})",
       R"({"routing":{"rules":[{"domain":["ext:my.dat:a","geosite:cn"],"ip":["ext:geoip.dat:z"],"outboundTag":"d"}]}})", 3},
      {"dns server lists", R"({"dns":{"servers":[{"address":"1.1.1.1","domains":["ext:..:a","full:x"]},"8.8.8.8"]}})",
       R"({"dns":{"servers":[{"address":"1.1.1.1","domains":["full:x"]},"8.8.8.8"]}})", 1},
      {"nothing to do", R"({"outbounds":[{"protocol":"freedom"}]})", R"({"outbounds":[{"protocol":"freedom"}]})", 0},
  };
  for (const auto& c : cases) {
    auto parsed = common::json::parse(c.doc);
    ASSERT_TRUE(parsed.value) << c.what;
    // neutralise edits the parsed value in place and returns the notes; the test then serialises
    // that same value to compare it.
    auto notes = neutralise(*parsed.value);
    EXPECT_EQ(common::json::to_string(*parsed.value), c.want) << c.what;
    EXPECT_EQ(notes.size(), c.notes) << c.what;
  }
}

}  // namespace
}  // namespace vexlo::shell
