// The settings of the SOCKS, HTTP, freedom and blackhole protocols and the "sniffing" object,
// read through the whole document.
#include <gtest/gtest.h>

#include "app/proxyman/config.h"
#include "cmd/register_all.h"
#include "infra/conf/serial/loader.h"
#include "proxy/blackhole/config.h"
#include "proxy/freedom/config.h"
#include "proxy/http/config.h"
#include "proxy/socks/config.h"
#include "support/subprocess.h"
#include "support/paths.h"

using namespace vexlo;

namespace {

// Registers every built-in protocol before each load, so each test can run alone.
Result<core::Config> load(std::string_view doc) {
  cmd::RegisterAll();
  return infra::conf::serial::LoadJSONConfig(doc);
}

std::string ErrorOf(std::string_view doc) {
  auto c = load(doc);
  return c ? std::string("(no error)") : c.error().String();
}

// Expects the optional to be set and dereferences it. A decode failure returns a default T so the
// later field checks fail.
template <class T>
T ProxyRecord(const std::optional<common::serial::TypedMessage>& m) {
  auto r = common::serial::GetRecord<T>(*m);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().String());
  return r ? *r : T{};
}

// Reads the example document from the source tree and checks what its inbound and outbound entries
// decode to, including a blackhole HTTP response.
TEST(ProxySettings, TheExampleDocument) {
  auto c = load(vexlo::test::ReadFile(::vexlo::test::SourceDir() + "/examples/local-proxy.json"));
  ASSERT_TRUE(c.ok()) << c.error().String();
  ASSERT_EQ(c->inbound.size(), 1u);
  auto socks = ProxyRecord<proxy::socks::ServerConfig>(c->inbound[0].proxy_settings);
  EXPECT_EQ(socks.auth_type, proxy::socks::AuthType::NO_AUTH);
  EXPECT_TRUE(socks.udp_enabled);
  auto rx = ProxyRecord<app::proxyman::ReceiverConfig>(c->inbound[0].receiver_settings);
  ASSERT_TRUE(rx.sniffing_settings);
  EXPECT_TRUE(rx.sniffing_settings->route_only);
  EXPECT_EQ(rx.sniffing_settings->destination_override, (std::vector<std::string>{"http", "tls", "quic"}));
  ASSERT_EQ(c->outbound.size(), 2u);
  EXPECT_EQ(c->outbound[0].tag, "direct");
  auto block = ProxyRecord<proxy::blackhole::Config>(c->outbound[1].proxy_settings);
  ASSERT_TRUE(block.response);
  EXPECT_EQ(block.response->type, proxy::blackhole::HTTPResponse::kTypeName);
}

// "mixed" decodes to the SOCKS server record. A repeated user keeps its last password, so "a" maps
// to "2". The auth value compares with case, so "Password" leaves NO_AUTH.
TEST(ProxySettings, SocksAndHttpAccounts) {
  auto c = load(R"({"inbounds": [
      {"protocol": "mixed", "port": 1, "settings": {"auth": "password", "ip": "192.0.2.5", "userLevel": 2,
        "accounts": [{"user": "a", "pass": "1"}, {"user": "a", "pass": "2"}, {"user": "b", "pass": "3"}]}},
      {"protocol": "socks", "port": 2, "settings": {"auth": "Password"}},
      {"protocol": "http", "port": 3, "settings": {"allowTransparent": true, "accounts": [{"user": "u", "pass": "p"}]}}]})");
  ASSERT_TRUE(c.ok()) << c.error().String();
  auto s = ProxyRecord<proxy::socks::ServerConfig>(c->inbound[0].proxy_settings);
  EXPECT_EQ(s.auth_type, proxy::socks::AuthType::PASSWORD);
  EXPECT_EQ(s.accounts, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(s.user_level, 2u);
  ASSERT_TRUE(s.address);
  EXPECT_EQ(*s.address->AsAddress(), common::net::IPv4Address(192, 0, 2, 5));
  // "password" is case-sensitive.
  EXPECT_EQ(ProxyRecord<proxy::socks::ServerConfig>(c->inbound[1].proxy_settings).auth_type,
            proxy::socks::AuthType::NO_AUTH);
  auto h = ProxyRecord<proxy::http::ServerConfig>(c->inbound[2].proxy_settings);
  EXPECT_TRUE(h.allow_transparent);
  EXPECT_EQ(h.accounts.at("u"), "p");
}

// Override names are mapped: "HTTP" to "http", both "ssl" and "https" to "tls", and
// "fakedns+others" to "fakedns". Duplicates stay. An unknown name such as "ftp" fails the whole
// load.
TEST(ProxySettings, SniffingValues) {
  auto c = load(R"({"inbounds": [{"protocol": "socks", "port": 1, "sniffing": {"enabled": true,
      "destOverride": ["HTTP", "ssl", "https", "quic", "fakedns+others"],
      "domainsExcluded": ["Example.COM", "regexp:^A\\D"]}}]})");
  ASSERT_TRUE(c.ok()) << c.error().String();
  auto rx = ProxyRecord<app::proxyman::ReceiverConfig>(c->inbound[0].receiver_settings);
  EXPECT_EQ(rx.sniffing_settings->destination_override,
            (std::vector<std::string>{"http", "tls", "tls", "quic", "fakedns"}));
  // Plain entries are lower-cased; a pattern stays as written.
  EXPECT_EQ(rx.sniffing_settings->domains_excluded, (std::vector<std::string>{"example.com", "regexp:^A\\D"}));
  EXPECT_NE(ErrorOf(R"({"inbounds": [{"protocol": "socks", "port": 1, "sniffing": {"destOverride": ["ftp"]}}]})")
                .find("unknown protocol: ftp"),
            std::string::npos);
}

// ":53" sets only the port, so the override address is not an IP. A "str" packet has its spaces
// trimmed, "hex" and unpadded "base64" are decoded to bytes, and applyTo is lower-cased. A "rand"
// packet range sets the noise length bounds.
TEST(ProxySettings, Freedom) {
  auto c = load(R"({"outbounds": [{"protocol": "direct", "settings": {
      "domainStrategy": "UseIPv4", "redirect": ":53", "proxyProtocol": 2,
      "fragment": {"packets": "tlshello", "length": "100-200", "interval": 10, "maxSplit": "3-5"},
      "noises": [{"type": "rand", "packet": "10-20", "delay": "5-10"}, {"type": "str", "packet": " hi ", "applyTo": "IPv6"},
                 {"type": "hex", "packet": "0aff"}, {"type": "base64", "packet": "aGk"}]}},
      {"protocol": "freedom", "settings": {"fragment": {"packets": "3-2", "length": 5, "interval": "0"}, "proxyProtocol": 7}}]})");
  ASSERT_TRUE(c.ok()) << c.error().String();
  auto f = ProxyRecord<proxy::freedom::Config>(c->outbound[0].proxy_settings);
  EXPECT_EQ(f.domain_strategy, transport::internet::DomainStrategy::USE_IP4);
  ASSERT_TRUE(f.destination_override);
  EXPECT_FALSE(f.destination_override->address.AsAddress());
  EXPECT_EQ(f.destination_override->port, 53u);
  EXPECT_EQ(f.proxy_protocol, 2u);
  ASSERT_TRUE(f.fragment);
  EXPECT_TRUE(f.fragment->TLSHelloMode());
  EXPECT_EQ(f.fragment->length_min, 100u);
  EXPECT_EQ(f.fragment->length_max, 200u);
  EXPECT_EQ(f.fragment->max_split_max, 5u);
  ASSERT_EQ(f.noises.size(), 4u);
  EXPECT_EQ(f.noises[0].length_max, 20u);
  EXPECT_EQ(f.noises[1].packet, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(f.noises[1].apply_to, "ipv6");
  EXPECT_EQ(f.noises[2].packet, (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(f.noises[3].packet, (std::vector<uint8_t>{'h', 'i'}));
  auto g = ProxyRecord<proxy::freedom::Config>(c->outbound[1].proxy_settings);
  // Packets keep the written order; unknown PROXY versions are ignored.
  EXPECT_EQ(g.fragment->packets_from, 3u);
  EXPECT_EQ(g.fragment->packets_to, 2u);
  EXPECT_EQ(g.proxy_protocol, 0u);

  struct Case {
    const char* settings;
    const char* error;
  } cases[] = {
      {R"({"domainStrategy": "sometimes"})", "unsupported domain strategy: sometimes"},
      {R"({"redirect": "nocolon"})", "invalid redirect address: nocolon"},
      {R"({"redirect": "a:b"})", "invalid redirect port: a:b"},
      {R"({"fragment": {"packets": "x", "length": 1, "interval": 1}})", "Invalid PacketsFrom"},
      {R"({"fragment": {"packets": "0-3", "length": 1, "interval": 1}})", "PacketsFrom can't be 0"},
      {R"({"fragment": {"interval": 1}})", "Length can't be empty"},
      {R"({"fragment": {"length": "0-5", "interval": 1}})", "LengthMin can't be 0"},
      {R"({"fragment": {"length": 5}})", "Interval can't be empty"},
      {R"({"noise": {}})", "The feature noise = { ... } has been removed and migrated to noises = [ { ... } ]"},
      {R"({"noises": [{"type": "rand", "packet": "0-5"}]})", "rand lengthMin or lengthMax cannot be 0"},
      {R"({"noises": [{"type": "rand", "packet": "x"}]})", "invalid value for rand Length"},
      {R"({"noises": [{"type": "hex", "packet": "xyz"}]})", "Invalid hex string"},
      {R"({"noises": [{"type": "base64", "packet": "!!"}]})", "Invalid base64 string"},
      {R"({"noises": [{"type": "udp"}]})", "Invalid packet, only rand/str/hex/base64 are supported"},
      {R"({"noises": [{"type": "str", "packet": "a", "applyTo": "ipx"}]})", "Invalid applyTo, only ip/ipv4/ipv6 are supported"},
  };
  // Each case wraps its settings in a single freedom outbound and matches the message by
  // substring.
  for (const auto& k : cases) {
    std::string doc = std::string(R"({"outbounds": [{"protocol": "freedom", "settings": )") + k.settings + "}]}";
    EXPECT_NE(ErrorOf(doc).find(k.error), std::string::npos) << k.settings << " -> " << ErrorOf(doc);
  }
}

// "block" loads as the blackhole protocol. A response type of "none" leaves no response record. An
// unknown type such as "html" fails with the blackhole response error.
TEST(ProxySettings, Blackhole) {
  auto c = load(R"({"outbounds": [{"protocol": "block"}, {"protocol": "blackhole", "settings": {"response": {"type": "none"}}}]})");
  ASSERT_TRUE(c.ok()) << c.error().String();
  EXPECT_FALSE(ProxyRecord<proxy::blackhole::Config>(c->outbound[0].proxy_settings).response);
  EXPECT_NE(ErrorOf(R"({"outbounds": [{"protocol": "blackhole", "settings": {"response": {"type": "html"}}}]})")
                .find("Config: Failed to parse Blackhole response config."),
            std::string::npos);
}

}  // namespace
