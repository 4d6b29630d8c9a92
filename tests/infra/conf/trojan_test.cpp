// The "trojan" outbound settings: flat and "servers" forms, and the errors a document can run
// into.
#include <gtest/gtest.h>

#include "cmd/register_all.h"
#include "infra/conf/serial/loader.h"
#include "proxy/trojan/config.h"
#include "support/subprocess.h"
#include "support/paths.h"

using namespace vexlo;

namespace {

Result<core::Config> LoadSettings(const std::string& settings) {
  cmd::RegisterAll();
  return infra::conf::serial::LoadJSONConfig(R"({"outbounds": [{"protocol": "trojan", "settings": )" + settings +
                                             "}]}");
}

TEST(TrojanSettings, FormsAndTheExampleDocument) {
  cmd::RegisterAll();
  auto example = infra::conf::serial::LoadJSONConfig(
      vexlo::test::ReadFile(::vexlo::test::SourceDir() + "/examples/trojan-client.json"));
  ASSERT_TRUE(example.ok()) << example.error().String();
  for (const std::string settings :
       {R"({"address": "192.0.2.1", "port": 443, "password": "p", "level": 3, "email": "e"})",
        R"({"servers": [{"address": "192.0.2.1", "port": 443, "password": "p", "level": 3, "email": "e", "flow": ""}]})"}) {
    SCOPED_TRACE(settings);
    auto doc = LoadSettings(settings);
    ASSERT_TRUE(doc.ok()) << doc.error().String();
    auto r = common::serial::GetRecord<proxy::trojan::ClientConfig>(*doc->outbound[0].proxy_settings);
    ASSERT_TRUE(r.ok() && r->server && r->server->user && r->server->user->account);
    EXPECT_EQ(r->server->address.ip, (std::vector<uint8_t>{192, 0, 2, 1}));
    EXPECT_EQ(r->server->port, 443u);
    EXPECT_EQ(r->server->user->level, 3u);
    EXPECT_EQ(r->server->user->email, "e");
    EXPECT_EQ(common::serial::GetRecord<proxy::trojan::Account>(*r->server->user->account)->password, "p");
  }
}

TEST(TrojanSettings, Errors) {
  const std::string ok_server = R"({"address": "192.0.2.1", "port": 1, "password": "p"})";
  struct Case {
    std::string settings;
    std::string error;
  } cases[] = {
      {"{}",
       "Trojan settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" should use "
       "multiple Trojan outbounds and routing balancer instead"},
      {R"({"servers": [)" + ok_server + "," + ok_server + "]}", "\"servers\" should have one and only one member"},
      {R"({"servers": [{"port": 1, "password": "p"}]})", "Trojan server address is not set."},
      {R"({"address": "192.0.2.1", "port": 0, "password": "p"})", "Invalid Trojan port."},
      {R"({"address": "192.0.2.1", "port": 1, "password": ""})", "Trojan password is not specified."},
      {R"({"address": "192.0.2.1", "port": 1, "password": "p", "flow": "mirt-dobb-vision"})",
       "The feature Flow for Trojan has been removed. Please update your config(s) according to release note and "
       "documentation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto doc = LoadSettings(c.settings);
    ASSERT_FALSE(doc.ok());
    EXPECT_NE(doc.error().String().find(c.error), std::string::npos) << doc.error().String();
  }
}

}  // namespace
