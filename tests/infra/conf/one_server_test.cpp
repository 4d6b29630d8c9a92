// What the "trojan" and "shadowsocks" outbound settings share: exactly one server, flat or in
// "servers", with an address, a port and a password.
#include <gtest/gtest.h>

#include "load_outbound.h"

namespace vexlo::test {
namespace {

// The same case table runs for both protocols. Shadowsocks also needs a method, so p.extra puts it
// first in each server object. The valid baseline must load before the failing cases are tried.
TEST(OneServerSettings, EachProtocolNeedsOneServerWithAddressPortAndPassword) {
  struct Protocol {
    std::string name, title, extra;
  } protocols[] = {{"trojan", "Trojan", ""}, {"shadowsocks", "Shadowsocks", R"("method": "aes-128-gcm", )"}};
  for (const auto& p : protocols) {
    const std::string ok = "{" + p.extra + R"("address": "192.0.2.1", "port": 1, "password": "p"})";
    ASSERT_TRUE(LoadOutbound(p.name, ok).ok()) << p.name;
    struct Case {
      std::string settings;
      std::string error;
    } cases[] = {
        {"{}", p.title + " settings: \"servers\" should have one and only one member. Multiple endpoints in "
                         "\"servers\" should use multiple " + p.title + " outbounds and routing balancer instead"},
        {R"({"servers": [)" + ok + "," + ok + "]}", "\"servers\" should have one and only one member"},
        {R"({"servers": [{)" + p.extra + R"("port": 1, "password": "p"}]})", p.title + " server address is not set."},
        {"{" + p.extra + R"("address": "192.0.2.1", "password": "p"})", "Invalid " + p.title + " port."},
        {"{" + p.extra + R"("address": "192.0.2.1", "port": 0, "password": "p"})", "Invalid " + p.title + " port."},
        {"{" + p.extra + R"("address": "192.0.2.1", "port": 1, "password": ""})",
         p.title + " password is not specified."},
        {"{" + p.extra + R"("address": "192.0.2.1", "port": 1})", p.title + " password is not specified."},
        {"{" + p.extra + R"("address": "192.0.2.1", "port": 70000, "password": "p"})", "uint16"},
    };
    for (const auto& c : cases) {
      // Errors are matched by substring, since the full chain adds the outbound wrapping around
      // the protocol's own message.
      SCOPED_TRACE(p.name + " " + c.settings);
      auto doc = LoadOutbound(p.name, c.settings);
      ASSERT_FALSE(doc.ok());
      EXPECT_NE(doc.error().String().find(c.error), std::string::npos) << doc.error().String();
    }
  }
}

}  // namespace
}  // namespace vexlo::test
