// The "shadowsocks" outbound settings: flat and "servers" forms, method names, and the
// errors a document can run into.
#include <gtest/gtest.h>

#include "cmd/register_all.h"
#include "infra/conf/serial/loader.h"
#include "load_outbound.h"
#include "proxy/shadowsocks/config.h"
#include "proxy/shadowsocks_2022/config.h"
#include "support/subprocess.h"
#include "support/paths.h"

using namespace vexlo;

namespace {

// Loads the example client document after cmd::RegisterAll(). The first outbound must carry a
// classic shadowsocks record with a domain address.
TEST(ShadowsocksSettings, TheExampleDocument) {
  cmd::RegisterAll();
  auto c = infra::conf::serial::LoadJSONConfig(
      vexlo::test::ReadFile(::vexlo::test::SourceDir() + "/examples/shadowsocks-client.json"));
  ASSERT_TRUE(c.ok()) << c.error().String();
  auto r = common::serial::GetRecord<proxy::shadowsocks::ClientConfig>(*c->outbound[0].proxy_settings);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->server.account.cipher_type, proxy::shadowsocks::CipherType::CHACHA20_POLY1305);
  EXPECT_EQ(r->server.address.domain, "ss.example.com");
}

// A "2022-" method in the example builds the separate shadowsocks_2022 record rather than the
// classic one, and "uotVersion" reaches it.
TEST(ShadowsocksSettings, The2022ExampleDocument) {
  cmd::RegisterAll();
  auto c = infra::conf::serial::LoadJSONConfig(
      vexlo::test::ReadFile(::vexlo::test::SourceDir() + "/examples/shadowsocks-2022-client.json"));
  ASSERT_TRUE(c.ok()) << c.error().String();
  auto r = common::serial::GetRecord<proxy::shadowsocks_2022::ClientConfig>(*c->outbound[0].proxy_settings);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "2022-blake3-aes-128-gcm");
  EXPECT_EQ(r->udp_over_tcp_version, 2u);
}

// The cases show method names matched without regard to case and with an "aead_" prefix and
// underscores accepted: "aead_aes_256_gcm" reaches AES_256_GCM and "plain" reaches NONE. The flat
// form and a one-element "servers" array give the same record.
TEST(ShadowsocksSettings, AeadMethodsAndForms) {
  using proxy::shadowsocks::CipherType;
  struct Case {
    std::string settings;
    CipherType type;
  } cases[] = {
      {R"({"address": "192.0.2.1", "port": 8389, "method": "AES-128-GCM", "password": "p", "level": 3, "email": "e"})",
       CipherType::AES_128_GCM},
      {R"({"servers": [{"address": "192.0.2.1", "port": 8389, "method": "aead_aes_256_gcm", "password": "p", "level": 3, "email": "e"}]})",
       CipherType::AES_256_GCM},
      {R"({"address": "192.0.2.1", "port": 8389, "method": "chacha20-poly1305", "password": "p", "level": 3, "email": "e", "uot": true})",
       CipherType::CHACHA20_POLY1305},
      {R"({"address": "192.0.2.1", "port": 8389, "method": "XChaCha20-IETF-Poly1305", "password": "p", "level": 3, "email": "e"})",
       CipherType::XCHACHA20_POLY1305},
      {R"({"address": "192.0.2.1", "port": 8389, "method": "plain", "password": "p", "level": 3, "email": "e"})",
       CipherType::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto doc = test::LoadOutbound("shadowsocks", c.settings);
    ASSERT_TRUE(doc.ok()) << doc.error().String();
    auto r = common::serial::GetRecord<proxy::shadowsocks::ClientConfig>(*doc->outbound[0].proxy_settings);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->server.account.cipher_type, c.type);
    EXPECT_EQ(r->server.account.password, "p");
    EXPECT_EQ(r->server.port, 8389u);
    EXPECT_EQ(r->server.level, 3u);
    EXPECT_EQ(r->server.email, "e");
    // The IPv4 literal is stored as its four bytes, not as a domain.
    EXPECT_EQ(r->server.address.ip, (std::vector<uint8_t>{192, 0, 2, 1}));
  }
}

// For a 2022 method the password is kept as the key string exactly as written, still in base64
// text, and "uot" and "uotVersion" reach the record.
TEST(ShadowsocksSettings, A2022MethodBuildsThe2022Client) {
  auto doc = test::LoadOutbound("shadowsocks", 
      R"({"address": "ss.example", "port": 443, "method": "2022-blake3-aes-128-gcm", "password": "a2V5a2V5a2V5a2V5a2V5aw==", "uot": true, "uotVersion": 2})");
  ASSERT_TRUE(doc.ok()) << doc.error().String();
  auto r = common::serial::GetRecord<proxy::shadowsocks_2022::ClientConfig>(*doc->outbound[0].proxy_settings);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->address.domain, "ss.example");
  EXPECT_EQ(r->port, 443u);
  EXPECT_EQ(r->method, "2022-blake3-aes-128-gcm");
  EXPECT_EQ(r->key, "a2V5a2V5a2V5a2V5a2V5aw==");
  EXPECT_TRUE(r->udp_over_tcp);
  EXPECT_EQ(r->udp_over_tcp_version, 2u);
}

// The shared checks are in one_server_test.cpp.
TEST(ShadowsocksSettings, UnknownMethods) {
  // The upper-case 2022 spelling is refused, as are an unsupported old method and an empty one.
  // Each error names the method exactly as written.
  for (const std::string method : {"rc4-md5", "2022-BLAKE3-AES-128-GCM", ""}) {
    SCOPED_TRACE(method);
    auto doc = test::LoadOutbound(
        "shadowsocks", R"({"address": "192.0.2.1", "port": 1, "method": ")" + method + R"(", "password": "p"})");
    ASSERT_FALSE(doc.ok());
    // find is used because outer context wraps the message; only the "unknown cipher method: "
    // part is pinned.
    EXPECT_NE(doc.error().String().find("unknown cipher method: " + method), std::string::npos) << doc.error().String();
  }
}

}  // namespace
