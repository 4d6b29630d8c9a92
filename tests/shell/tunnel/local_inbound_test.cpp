// The tunnel's rewrite of a configuration document.
#include <gtest/gtest.h>

#include "shell/local_inbound.h"

namespace vexlo::shell {
namespace {

constexpr const char* kInbound =
    R"({"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"auth":"noauth","udp":true},)"
    R"("sniffing":{"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":true},"tag":"socks"})";

// Output keys come out sorted ("a" before "inbounds" before "z"). Every "inbounds" key, repeated
// ones included, is replaced by the single local one. A missing log gains loglevel warning, while
// a null log stays null. 9007199254740993 lies above 2^53 and comes back as the nearest double,
// 9007199254740992.
TEST(WithLocalInbound, Rewrites) {
  const std::string in = std::string("[") + kInbound + "]";
  struct Case {
    const char* what;
    const char* doc;
    std::string want;
  } cases[] = {
      {"no log gets warning", R"({"outbounds":[{"protocol":"freedom"}]})",
       R"({"inbounds":)" + in + R"(,"log":{"loglevel":"warning"},"outbounds":[{"protocol":"freedom"}]})"},
      {"own inbounds dropped", R"({"log":null,"inbounds":[{"port":1},{"port":2}],"inbounds":[{"port":3}]})",
       R"({"inbounds":)" + in + R"(,"log":null})"},
      {"log kept as it is", R"({"log":{"access":"x"},"z":1,"a":2})",
       R"({"a":2,"inbounds":)" + in + R"(,"log":{"access":"x"},"z":1})"},
      {"numbers as shortest doubles", R"({"log":1,"n":[1.50,1e3,9007199254740993,0.1]})",
       R"({"inbounds":)" + in + R"(,"log":1,"n":[1.5,1000,9007199254740992,0.1]})"},
  };
  for (const auto& c : cases) {
    auto r = WithLocalInbound(c.doc);
    ASSERT_TRUE(r) << c.what << ": " << r.error().String();
    EXPECT_EQ(*r, c.want) << c.what;
  }
}

TEST(WithLocalInbound, UnreadableDocuments) {
  // Covers comments, top-level values that are not objects, empty input and a trailing comma.
  for (const char* doc : {"{} // comment", "/* c */ {}", "null", "[1]", "\"x\"", "3", "", "{\"a\":1,}"}) {
    auto r = WithLocalInbound(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(r.error().String().starts_with("конфиг сервера не читается: ")) << r.error().String();
    // The prefix alone is not enough; a parser detail must follow it.
    EXPECT_GT(r.error().String().size(), std::string("конфиг сервера не читается: ").size());
  }
}

}  // namespace
}  // namespace vexlo::shell
