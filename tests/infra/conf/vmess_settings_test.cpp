// The "vmess" outbound settings: both layouts, the security names, the experiments, and the
// messages of every refusal.
#include <gtest/gtest.h>

#include "cmd/register_all.h"
#include "infra/conf/serial/loader.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/outbound/config.h"
#include "support/subprocess.h"
#include "support/paths.h"

using namespace vexlo;
using common::protocol::SecurityType;

namespace {

// Same shape as the vless helper: the settings become the only outbound of a document. A refusal
// hands back the loader's error; otherwise the first outbound's record is decoded.
Result<proxy::vmess::outbound::Config> load(const std::string& settings) {
  cmd::RegisterAll();
  auto c = infra::conf::serial::LoadJSONConfig(R"({"outbounds": [{"protocol": "vmess", "settings": )" + settings + "}]}");
  if (!c) return c.error();
  return common::serial::GetRecord<proxy::vmess::outbound::Config>(*c->outbound.at(0).proxy_settings);
}

// Security names load in upper or lower case ("AES-128-GCM", "None", "chacha20-poly1305"). An
// unknown name such as "rot13", or no name at all, gives AUTO instead of an error. Experiments are
// stored as the raw "|"-joined text.
TEST(VmessSettings, LayoutsSecurityNamesAndExperiments) {
  struct Case {
    std::string settings;
    SecurityType security;
    // The "experiments" text exactly as the account must store it; empty when none are given.
    std::string tests;
  } cases[] = {
      {R"({"address": "vpn.example", "port": 443, "id": "B831381D63244D53AD4F8CDA48B30811", "level": 1, "email": "a@b",
           "security": "AES-128-GCM", "experiments": "AuthenticatedLength|NoTerminationSignal"})",
       SecurityType::AES128_GCM, "AuthenticatedLength|NoTerminationSignal"},
      {R"({"vnext": [{"address": "vpn.example", "port": 443, "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811",
           "level": 1, "email": "a@b", "security": "chacha20-poly1305"}]}]})",
       SecurityType::CHACHA20_POLY1305, ""},
      {R"({"address": "vpn.example", "port": 443, "id": "b831381d-6324-4d53-ad4f-8cda48b30811", "level": 1, "email": "a@b", "security": "None"})",
       SecurityType::NONE, ""},
      {R"({"address": "vpn.example", "port": 443, "id": "b831381d-6324-4d53-ad4f-8cda48b30811", "level": 1, "email": "a@b", "security": "zero"})",
       SecurityType::ZERO, ""},
      // Anything else, or nothing, is "auto".
      {R"({"address": "vpn.example", "port": 443, "id": "b831381d-6324-4d53-ad4f-8cda48b30811", "level": 1, "email": "a@b", "security": "rot13"})",
       SecurityType::AUTO, ""},
      {R"({"address": "vpn.example", "port": 443, "id": "b831381d-6324-4d53-ad4f-8cda48b30811", "level": 1, "email": "a@b"})",
       SecurityType::AUTO, ""},
  };
  for (const auto& c : cases) {
    auto r = load(c.settings);
    ASSERT_TRUE(r.ok()) << c.settings << ": " << r.error().String();
    // Receiver and its user must exist before the field checks below dereference them.
    ASSERT_TRUE(r->Receiver && r->Receiver->user);
    EXPECT_EQ(r->Receiver->address.domain, "vpn.example");
    EXPECT_EQ(r->Receiver->port, 443u);
    EXPECT_EQ(r->Receiver->user->level, 1u);
    EXPECT_EQ(r->Receiver->user->email, "a@b");
    auto a = common::serial::GetRecord<proxy::vmess::Account>(*r->Receiver->user->account);
    ASSERT_TRUE(a.ok());
    // The uppercase, unhyphenated id of the first case and the hyphenated ones of the others all
    // come back in the same lowercase hyphenated form.
    EXPECT_EQ(a->id, "b831381d-6324-4d53-ad4f-8cda48b30811");
    EXPECT_EQ(a->security_settings.type, c.security) << c.settings;
    EXPECT_EQ(a->tests_enabled, c.tests);
    // The account the outbound works with: AUTO resolved to a cipher, experiments as flags.
    auto m = proxy::vmess::AsAccount(*a);
    ASSERT_TRUE(m.ok());
    // Conversion never leaves AUTO in place; which cipher it picks is not pinned down here.
    EXPECT_NE((*m)->Security, SecurityType::AUTO);
    // Only the first case sets experiments, and that text includes AuthenticatedLength, so the
    // flag follows whether the text is empty. ToProto must give back the same text, so the round
    // trip keeps it whole.
    EXPECT_EQ((*m)->AuthenticatedLengthExperiment, !c.tests.empty());
    EXPECT_EQ((*m)->ToProto().tests_enabled, c.tests);
  }
}

// The shipped example must load, with its first outbound's receiver at the domain
// "vmess.example.com".
TEST(VmessSettings, TheExampleDocument) {
  cmd::RegisterAll();
  auto c = infra::conf::serial::LoadJSONConfig(
      vexlo::test::ReadFile(::vexlo::test::SourceDir() + "/examples/vmess-client.json"));
  ASSERT_TRUE(c.ok()) << c.error().String();
  auto r = common::serial::GetRecord<proxy::vmess::outbound::Config>(*c->outbound[0].proxy_settings);
  ASSERT_TRUE(r.ok() && r->Receiver);
  EXPECT_EQ(r->Receiver->address.domain, "vmess.example.com");
}

TEST(VmessSettings, Refusals) {
  // A valid id, so the missing-"address" case fails on the address and not on the user.
  const std::string id = R"("id": "b831381d-6324-4d53-ad4f-8cda48b30811")";
  struct Case {
    std::string settings;
    std::string error;
  } cases[] = {
      {R"({"vnext": [{"address": "a", "users": [{}]}, {"address": "b", "users": [{}]}]})",
       R"(VMess settings: "vnext" should have one and only one member. Multiple endpoints in "vnext" should use multiple VMess outbounds and routing balancer instead)"},
      {R"({"vnext": []})", R"(VMess settings: "vnext" should have one and only one member.)"},
      {R"({"vnext": [{"address": "a", "users": []}]})",
       R"(VMess vnext: "users" should have one and only one member. Multiple members in "users" should use multiple VMess outbounds and routing balancer instead)"},
      {R"({"vnext": [{"port": 1, "users": [{)" + id + "}]}]}", R"(VMess vnext: "address" is not set)"},
      {R"({"vnext": [{"address": "a", "users": [{"id": 5}]}]})", "invalid VMess user"},
      {R"({"address": "a", "port": 1, "id": "not-a-uuid-but-longer-than-thirty-two-characters"})", "invalid UUID"},
  };
  // Every case must fail to load. Messages are matched as substrings, so "invalid UUID" passes
  // whatever follows it.
  for (const auto& c : cases) {
    auto r = load(c.settings);
    ASSERT_FALSE(r.ok()) << c.settings;
    EXPECT_NE(r.error().String().find(c.error), std::string::npos) << c.settings << "\n" << r.error().String();
  }
}

}  // namespace
