// The "dns" section: server entries, strategies, policy groups, hosts, and its errors.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "infra/conf/dns.h"

namespace vexlo::infra::conf {
namespace {

Result<app::dns::Config> Build(const std::string& text) {
  auto doc = std::make_shared<const std::string>(text);
  auto parsed = common::json::parse(*doc);
  EXPECT_TRUE(parsed.value.has_value()) << text;
  Decoder d(doc);
  DNSConfig c;
  if (auto err = Decode(d, *parsed.value, c)) return err;
  return c.Build();
}

TEST(DnsSection, ServersStrategiesAndPolicyGroups) {
  auto c = Build(R"({
    "servers": ["tcp+local://127.0.0.1:53",
                {"address": "h2c+local://127.0.0.1/dns-query", "queryStrategy": "UseIPv4", "timeoutMs": 900},
                {"address": "tcp+local://127.0.0.2", "tag": " X ", "serveStale": true, "finalQuery": true},
                {"address": "tcp+local://127.0.0.3", "tag": "x", "port": 5353, "clientIp": "192.0.2.9"},
                {"address": "tcp+local://127.0.0.4", "tag": "x"}],
    "queryStrategy": "use-ip-v6", "clientIp": "2001:db8::1", "serveExpiredTTL": 30,
    "hosts": {"b.test": ["192.0.2.1", "2001:db8::2"], "a.test": "b.test", "full:nx.test": "#3"}
  })");
  ASSERT_TRUE(c.ok()) << c.error().String();
  EXPECT_EQ(c->query_strategy, app::dns::QueryStrategy::USE_IP6);
  ASSERT_TRUE(c->client_ip);
  EXPECT_EQ(c->serve_expired_ttl, 30u);
  ASSERT_EQ(c->name_server.size(), 5u);
  const auto& s = c->name_server;
  EXPECT_EQ(s[0].address, "tcp+local://127.0.0.1:53");
  EXPECT_EQ(s[1].query_strategy, app::dns::QueryStrategy::USE_IP4);
  EXPECT_EQ(s[1].timeout_ms, 900u);
  EXPECT_EQ(s[2].serve_stale, std::optional<bool>(true));
  EXPECT_TRUE(s[2].final_query);
  EXPECT_EQ(s[3].port, 5353);
  // Policy: address, port, time-out, cache switches and finalQuery do not count; the tag is
  // compared trimmed and lower-cased; a client IP makes its own group.
  std::vector<uint32_t> ids;
  for (const auto& n : s) ids.push_back(n.policy_id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 3}));
  ASSERT_EQ(c->static_hosts.size(), 3u);  // sorted keys
  EXPECT_EQ(c->static_hosts[0].domain, "a.test");
  EXPECT_EQ(c->static_hosts[0].proxied_domain, "b.test");
  EXPECT_EQ(c->static_hosts[1].ip.size(), 2u);
  EXPECT_EQ(c->static_hosts[2].domain, "nx.test");
  EXPECT_EQ(c->static_hosts[2].proxied_domain, "#3");
}

TEST(DnsSection, Errors) {
  struct Case {
    std::string json, error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"servers": [42]})", "failed to parse name server: 42"},
           {R"({"servers": [{"port": 53}]})", "NameServer address is not specified."},
           {R"({"clientIp": "example.com"})", "not an IP address:example.com"},
           {R"({"servers": [{"address": "1.1.1.1", "clientIp": "x.test"}]})", "not an IP address:x.test"},
           {R"({"hosts": {"x.test": 5}})", "invalid DNS hosts"},
           {R"({"hosts": []})", "invalid DNS hosts"},
           {R"({"hosts": {"full:": "1.1.1.1"}})", "empty full domain type of rule: full:"},
           {R"({"hosts": {"domain:x.test": "1.1.1.1"}})", "not supported by this build"},
           {R"({"servers": [{"address": "1.1.1.1", "domains": ["x.test"]}]})", "not supported by this build"},
       }) {
    auto r = Build(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().String().find(c.error), std::string::npos) << c.json << ": " << r.error().String();
  }
  struct Strategy {
    std::string text;
    app::dns::QueryStrategy want;
  };
  for (const auto& s : std::vector<Strategy>{{"UseIPv4", app::dns::QueryStrategy::USE_IP4},
                                             {"use_ip_v6", app::dns::QueryStrategy::USE_IP6},
                                             {"USE-SYSTEM", app::dns::QueryStrategy::USE_SYS},
                                             {"", app::dns::QueryStrategy::USE_IP},
                                             {"sometimes", app::dns::QueryStrategy::USE_IP}})
    EXPECT_EQ(ParseQueryStrategy(s.text), s.want) << s.text;
}

}  // namespace
}  // namespace vexlo::infra::conf
