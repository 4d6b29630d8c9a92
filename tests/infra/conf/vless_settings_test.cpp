// The "vless" outbound settings: both layouts, the user ID's canonical form, the accepted flows,
// and the messages of every refusal.
#include <gtest/gtest.h>

#include "cmd/register_all.h"
#include "infra/conf/serial/loader.h"
#include "proxy/vless/account.h"
#include "proxy/vless/outbound/config.h"
#include "support/subprocess.h"
#include "support/paths.h"

using namespace vexlo;

namespace {

// Wraps the settings as the only outbound of a complete document, so each case runs through the
// full config loader.
std::string doc(const std::string& settings) {
  return R"({"outbounds": [{"protocol": "vless", "settings": )" + settings + "}]}";
}

// Hands back the loader's error unchanged when the document is refused. Otherwise it decodes the
// first outbound's settings record; at(0) throws rather than reading past the end if no outbound
// comes back.
Result<proxy::vless::outbound::Config> load(const std::string& settings) {
  cmd::RegisterAll();
  auto c = infra::conf::serial::LoadJSONConfig(doc(settings));
  if (!c) return c.error();
  return common::serial::GetRecord<proxy::vless::outbound::Config>(*c->outbound.at(0).proxy_settings);
}

// Decodes the account nested in the user. A failed decode is recorded as a test failure and a
// default Account is returned, so the caller's comparisons still run and fail visibly.
proxy::vless::Account AccountOf(const proxy::vless::outbound::Config& c) {
  auto a = common::serial::GetRecord<proxy::vless::Account>(*c.vnext->user->account);
  EXPECT_TRUE(a.ok());
  return a ? *a : proxy::vless::Account{};
}

TEST(VlessSettings, FlatAndNestedLayoutsAgree) {
  // One expected result per settings text: the canonical id, the flow and the padding seeds kept
  // after loading.
  struct Case {
    const char* settings;
    std::string id;  // canonical form
    std::string flow;
    // An empty list means the loader kept its defaults instead of the given seeds.
    std::vector<uint32_t> testseed;
  } cases[] = {
      {R"({"address": "vpn.example", "port": 443, "id": "B831381D63244D53AD4F8CDA48B30811", "encryption": "none",
           "level": 1, "email": "a@b", "flow": "mirt-dobb-vision", "seed": "x", "testpre": 2, "testseed": [1, 2, 3, 4]})",
       "b831381d-6324-4d53-ad4f-8cda48b30811", "mirt-dobb-vision", {1, 2, 3, 4}},
      {R"({"vnext": [{"address": "vpn.example", "port": 443, "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811",
           "encryption": "none", "level": 1, "email": "a@b", "flow": "mirt-dobb-vision", "testpre": 2,
           "testseed": [1, 2, 3, 4]}]}]})",
       "b831381d-6324-4d53-ad4f-8cda48b30811", "mirt-dobb-vision", {1, 2, 3, 4}},
      // A short name stands for its name-based UUID; fewer than four padding parameters are the
      // defaults (kept as none).
      {R"({"address": "vpn.example", "port": 443, "id": "hello", "encryption": "none",
           "flow": "mirt-dobb-vision-udp443", "testseed": [7, 8, 9]})",
       "b7502f40-1152-59f2-ba10-69aeed522cdf", "mirt-dobb-vision-udp443", {}},
  };
  // The first two cases describe the same user in flat and "vnext" form and must load to identical
  // records. The uppercase, unhyphenated id comes back lowercase in 8-4-4-4-12 groups.
  for (const auto& c : cases) {
    auto r = load(c.settings);
    ASSERT_TRUE(r.ok()) << c.settings << ": " << r.error().String();
    ASSERT_TRUE(r->vnext && r->vnext->user);
    EXPECT_EQ(r->vnext->address.domain, "vpn.example");
    EXPECT_EQ(r->vnext->port, 443u);
    auto a = AccountOf(*r);
    EXPECT_EQ(a.id, c.id);
    EXPECT_EQ(a.flow, c.flow);
    EXPECT_EQ(a.encryption, "none");
    EXPECT_EQ(a.testseed, c.testseed);
    // Only the cases with four seeds also set level, email and testpre 2. The short-name case sets
    // none of them, so those fields are not compared for it.
    if (c.testseed.size()) {
      EXPECT_EQ(r->vnext->user->level, 1u);
      EXPECT_EQ(r->vnext->user->email, "a@b");
      EXPECT_EQ(a.testpre, 2u);
    }
  }
}

// Each case pairs a document with a fragment of the error the loader must give. Because matching
// is by substring, the fragment may be only the start of a longer message, as with the UUID case.
TEST(VlessSettings, Refusals) {
  // A valid id spliced into cases that must fail for another reason, so the user's id is never the
  // cause.
  const std::string id = R"("id": "b831381d-6324-4d53-ad4f-8cda48b30811")";
  struct Case {
    std::string settings;
    // Expected message fragment. "reverse" is refused inside "vnext" users but reaches the tag
    // check in the flat form. A 0 seed is refused in third position of four and in fourth position
    // of five.
    std::string error;
  } cases[] = {
      {R"({"vnext": [{"address": "a", "users": [{}]}, {"address": "b", "users": [{}]}]})",
       R"(VLESS settings: "vnext" should have one and only one member. Multiple endpoints in "vnext" should use multiple VLESS outbounds and routing balancer instead)"},
      {R"({"vnext": []})", R"(VLESS settings: "vnext" should have one and only one member.)"},
      {R"({"vnext": [{"port": 1, "users": [{}]}]})", R"(VLESS vnext: "address" is not set)"},
      {R"({"vnext": [{"address": "a", "users": []}]})",
       R"(VLESS vnext: "users" should have one and only one member. Multiple members in "users" should use multiple VLESS outbounds and routing balancer instead)"},
      {R"({"vnext": [{"address": "a", "users": [1]}]})", "VLESS users: invalid user"},
      {R"({"vnext": [{"address": "a", "users": [{"level": "x"}]}]})", "VLESS users: invalid user"},
      {R"({"vnext": [{"address": "a", "users": [{)" + id + R"(, "encryption": "none", "reverse": {"tag": "t"}}]}]})",
       R"(VLESS users: please use simplified outbound's config style to use "reverse")"},
      {R"({"address": "a", "encryption": "none", "reverse": {"tag": ""}, )" + id + "}", R"(VLESS reverse: "tag" can't be empty)"},
      {R"({"address": "a", "encryption": "none", "id": "not-a-uuid-because-it-is-far-too-long"})", "invalid UUID: not-a-uuid"},
      {R"({"address": "a", "encryption": "none", "flow": "abc", )" + id + "}", R"(VLESS users: "flow" doesn't support "abc" in this version)"},
      {R"({"address": "a", )" + id + "}", R"(VLESS users: please add/set "encryption":"none" for every user)"},
      {R"({"address": "a", "encryption": "aes", )" + id + "}", R"(VLESS users: unsupported "encryption": aes)"},
      {R"({"address": "a", "encryption": "mlkem768x25519plus.native.0rtt.key", )" + id + "}",
       "mlkem768x25519plus is not supported by this build"},
      {R"({"address": "a", "encryption": "none", "testseed": [900, 0, 900, 256], )" + id + "}",
       R"(VLESS users: "testseed" entries can't be 0)"},
      {R"({"address": "a", "encryption": "none", "testseed": [900, 500, 900, 0, 5], )" + id + "}",
       R"(VLESS users: "testseed" entries can't be 0)"},
  };
  // Every case must fail to load. The assert comes first so a document that wrongly loads is
  // reported before any text comparison.
  for (const auto& c : cases) {
    auto r = load(c.settings);
    ASSERT_FALSE(r.ok()) << c.settings;
    EXPECT_NE(r.error().String().find(c.error), std::string::npos) << c.settings << "\n" << r.error().String();
  }
}

// The shipped example client document must load, its first outbound must carry the tag "proxy",
// and its user's encryption must be "none".
TEST(VlessSettings, TheExampleDocument) {
  cmd::RegisterAll();
  auto c = infra::conf::serial::LoadJSONConfig(
      vexlo::test::ReadFile(::vexlo::test::SourceDir() + "/examples/vless-tcp-client.json"));
  ASSERT_TRUE(c.ok()) << c.error().String();
  ASSERT_EQ(c->outbound.at(0).tag, "proxy");
  auto r = common::serial::GetRecord<proxy::vless::outbound::Config>(*c->outbound[0].proxy_settings);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->vnext->address.domain, "vpn.example.com");
  EXPECT_EQ(AccountOf(*r).encryption, "none");
}

}  // namespace
