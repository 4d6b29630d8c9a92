/*
 * Builds full instances from JSON configs and checks the policy Manager they expose. The checks
 * cover default sessions per level, configured levels that override single fields, the system
 * stats switches, and the default buffer size taken from environment settings. PolicyOf records a
 * failed expectation and returns null if loading or building fails, so each test asserts non-null
 * before using the result.
 */
#include <gtest/gtest.h>

#include "common/platform/env_settings.h"
#include "core/instance.h"
#include "cmd/register_all.h"
#include "features/policy/policy.h"
#include "infra/conf/serial/loader.h"

using namespace vexlo;
using namespace std::chrono_literals;
using features::policy::Session;

namespace {

std::shared_ptr<features::policy::Manager> PolicyOf(std::string_view doc) {
  cmd::RegisterAll();
  auto config = infra::conf::serial::LoadJSONConfig(doc);
  EXPECT_TRUE(config) << config.error().String();
  if (!config) return nullptr;
  auto inst = core::New(*config);
  EXPECT_TRUE(inst) << inst.error().String();
  return inst ? (*inst)->GetFeature<features::policy::Manager>() : nullptr;
}

// The default session has a 60 s handshake, 1 s uplink-only and downlink-only timeouts, every user
// stat off and a 512 KiB buffer. Only the idle timeout is left to the caller.
void ExpectDefaults(const Session& s, std::chrono::seconds idle) {
  EXPECT_EQ(s.Timeouts.Handshake, 60s);
  EXPECT_EQ(s.Timeouts.ConnectionIdle, idle);
  EXPECT_EQ(s.Timeouts.UplinkOnly, 1s);
  EXPECT_EQ(s.Timeouts.DownlinkOnly, 1s);
  EXPECT_FALSE(s.Stats.UserUplink || s.Stats.UserDownlink || s.Stats.UserOnline);
  EXPECT_EQ(s.Buffer.PerConnection, 512 * 1024);
}

TEST(Policy, WithoutPolicySectionLevelOneIdlesLonger) {
  auto p = PolicyOf(R"({"log": {"loglevel": "none"}})");
  ASSERT_NE(p, nullptr);
  // Without a policy section, level 1 idles for 600 s, while levels 0 and 7 get 300 s.
  ExpectDefaults(p->ForLevel(0), 300s);
  ExpectDefaults(p->ForLevel(1), 600s);
  ExpectDefaults(p->ForLevel(7), 300s);
  auto sys = p->ForSystem();
  EXPECT_FALSE(sys.Stats.InboundUplink || sys.Stats.InboundDownlink || sys.Stats.OutboundUplink ||
               sys.Stats.OutboundDownlink);
}

TEST(Policy, ConfiguredLevelsOverrideOnlyWhatTheyGive) {
  auto p = PolicyOf(R"({"log": {"loglevel": "none"}, "policy": {
      "levels": {"0": {"connIdle": 30}, "2": {"handshake": 0, "uplinkOnly": 5, "downlinkOnly": 6,
                 "statsUserOnline": true, "bufferSize": 0}, "3": {"bufferSize": -5}, "4": {"bufferSize": 64}},
      "system": {"statsOutboundUplink": true}}})");
  // Level 2 shows that given zeros are kept and not replaced by defaults. bufferSize is counted in
  // KiB, so 64 becomes 64*1024, and any negative size becomes -1.
  ASSERT_NE(p, nullptr);
  Session l0 = p->ForLevel(0);
  EXPECT_EQ(l0.Timeouts.ConnectionIdle, 30s);
  EXPECT_EQ(l0.Timeouts.Handshake, 60s);
  EXPECT_EQ(l0.Timeouts.UplinkOnly, 1s);
  EXPECT_EQ(l0.Timeouts.DownlinkOnly, 1s);
  EXPECT_EQ(l0.Buffer.PerConnection, 512 * 1024);
  // With a "policy" section an unconfigured level 1 has the plain defaults.
  ExpectDefaults(p->ForLevel(1), 300s);
  Session l2 = p->ForLevel(2);
  EXPECT_EQ(l2.Timeouts.Handshake, 0s);
  EXPECT_EQ(l2.Timeouts.UplinkOnly, 5s);
  EXPECT_EQ(l2.Timeouts.DownlinkOnly, 6s);
  EXPECT_TRUE(l2.Stats.UserOnline);
  EXPECT_FALSE(l2.Stats.UserUplink);
  EXPECT_EQ(l2.Buffer.PerConnection, 0);
  EXPECT_EQ(p->ForLevel(3).Buffer.PerConnection, -1);
  EXPECT_EQ(p->ForLevel(4).Buffer.PerConnection, 64 * 1024);
  auto sys = p->ForSystem();
  EXPECT_TRUE(sys.Stats.OutboundUplink);
  EXPECT_FALSE(sys.Stats.InboundUplink);
}

// The setting is read in MiB, so "2" gives 2<<20 and "0" gives -1. Unset, empty or non-numeric
// values fall back to 512 KiB. Values of 2048 and up, which would overflow int32, give INT32_MAX,
// while a negative value is scaled as it is.
TEST(Policy, DefaultBufferSizeFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int32_t size;
  } cases[] = {
      {nullptr, 512 * 1024}, {"x", 512 * 1024}, {"", 512 * 1024},      {"0", -1},
      {"2", 2 << 20},        {"-1", -(1 << 20)}, {"2047", 2047 << 20}, {"2048", INT32_MAX},
      {"99999999999999999999999", INT32_MAX},
  };
  for (const auto& c : cases) {
    common::platform::SetEnvSetting("fenk.ray.buffer.size", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(features::policy::DefaultBufferSize(), c.size) << (c.value ? c.value : "unset");
  }
  // The upper-case variable is used when the dotted setting is unset. It is cleared afterwards so
  // that later tests see the default.
  common::platform::SetEnvSetting("FENK_RAY_BUFFER_SIZE", "3");
  common::platform::SetEnvSetting("fenk.ray.buffer.size", std::nullopt);
  EXPECT_EQ(features::policy::SessionDefault().Buffer.PerConnection, 3 << 20);
  common::platform::SetEnvSetting("FENK_RAY_BUFFER_SIZE", std::nullopt);
}

}  // namespace
