// The "trojan" outbound settings: flat and "servers" forms, and the errors a document can run
// into.
#include <gtest/gtest.h>

#include "cmd/register_all.h"
#include "infra/conf/serial/loader.h"
#include "load_outbound.h"
#include "proxy/trojan/config.h"
#include "support/subprocess.h"
#include "support/paths.h"

using namespace vexlo;

namespace {

// Both settings forms must load to the same ClientConfig. The address becomes four IP bytes, and
// port, level and email land on the server and its user. The password sits inside a separately
// encoded Account record. The shipped example client document is loaded first and must load
// without error.
TEST(TrojanSettings, FormsAndTheExampleDocument) {
  cmd::RegisterAll();
  auto example = infra::conf::serial::LoadJSONConfig(
      vexlo::test::ReadFile(::vexlo::test::SourceDir() + "/examples/trojan-client.json"));
  ASSERT_TRUE(example.ok()) << example.error().String();
  // Each raw literal is copied into a std::string so SCOPED_TRACE can print which form failed. An
  // empty "flow" in the "servers" form is accepted, while the next test shows that a non-empty one
  // is refused.
  for (const std::string settings :
       {R"({"address": "192.0.2.1", "port": 443, "password": "p", "level": 3, "email": "e"})",
        R"({"servers": [{"address": "192.0.2.1", "port": 443, "password": "p", "level": 3, "email": "e", "flow": ""}]})"}) {
    SCOPED_TRACE(settings);
    auto doc = test::LoadOutbound("trojan", settings);
    ASSERT_TRUE(doc.ok()) << doc.error().String();
    auto r = common::serial::GetRecord<proxy::trojan::ClientConfig>(*doc->outbound[0].proxy_settings);
    // The whole chain is asserted at once because each line below dereferences server, user and
    // account.
    ASSERT_TRUE(r.ok() && r->server && r->server->user && r->server->user->account);
    EXPECT_EQ(r->server->address.ip, (std::vector<uint8_t>{192, 0, 2, 1}));
    EXPECT_EQ(r->server->port, 443u);
    EXPECT_EQ(r->server->user->level, 3u);
    EXPECT_EQ(r->server->user->email, "e");
    // The account is its own serialized record, so the password needs a second GetRecord.
    EXPECT_EQ(common::serial::GetRecord<proxy::trojan::Account>(*r->server->user->account)->password, "p");
  }
}

// The shared checks are in one_server_test.cpp.
TEST(TrojanSettings, FlowIsRefused) {
  // A non-empty flow makes the whole document fail to load. The message is matched as a substring,
  // so text added around it does not break the check.
  auto doc = test::LoadOutbound("trojan", R"({"address": "192.0.2.1", "port": 1, "password": "p", "flow": "mirt-dobb-vision"})");
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().String().find("The feature Flow for Trojan has been removed. Please update your config(s) "
                                      "according to release note and documentation."),
            std::string::npos)
      << doc.error().String();
}

}  // namespace
