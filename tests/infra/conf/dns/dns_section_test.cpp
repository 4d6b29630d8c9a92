// The "dns" section: server entries, strategies, policy groups, hosts, and its errors.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "infra/conf/dns.h"
#include "support/subprocess.h"

namespace vexlo::infra::conf {
namespace {

// The section built; with `system_hosts`, that file stands for the platform's hosts file.
Result<app::dns::Config> Build(const std::string& text, const std::string& system_hosts = "") {
  auto doc = std::make_shared<const std::string>(text);
  auto parsed = common::json::parse(*doc);
  EXPECT_TRUE(parsed.value.has_value()) << text;
  Decoder d(doc);
  DNSConfig c;
  // Decoding errors are returned before Build runs. Build reads the given file as the hosts file
  // only when system_hosts is set, and otherwise uses the platform's own.
  if (auto err = Decode(d, *parsed.value, c)) return err;
  return system_hosts.empty() ? c.Build() : c.Build(system_hosts);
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
  // "use-ip-v6" gives USE_IP6: strategy names ignore case, dashes and underscores, as the Errors
  // test shows with use_ip_v6 and USE-SYSTEM.
  EXPECT_EQ(c->query_strategy, app::dns::QueryStrategy::USE_IP6);
  ASSERT_TRUE(c->client_ip);
  EXPECT_EQ(c->serve_expired_ttl, 30u);
  ASSERT_EQ(c->name_server.size(), 5u);
  const auto& s = c->name_server;
  // A plain string entry becomes a server with only that address.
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
  // Worked: s0 has no tag and gets 1; s1 differs by query strategy and gets 2; s2's " X " becomes
  // "x" and gets 3, with serveStale and finalQuery ignored. s3 has tag x but a client IP and gets
  // 4, with the port ignored; s4, tag x, matches s2 and gets 3.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 3}));
  ASSERT_EQ(c->static_hosts.size(), 3u);  // sorted keys
  EXPECT_EQ(c->static_hosts[0].domain, "a.test");
  // "a.test" maps to a domain name, so it becomes a proxied domain rather than IPs.
  EXPECT_EQ(c->static_hosts[0].proxied_domain, "b.test");
  EXPECT_EQ(c->static_hosts[1].ip.size(), 2u);
  // The "full:" prefix is stripped from the key, and the value "#3" is kept unchanged as the
  // proxied domain.
  EXPECT_EQ(c->static_hosts[2].domain, "nx.test");
  EXPECT_EQ(c->static_hosts[2].proxied_domain, "#3");
}

// Domain rules of servers and hosts patterns become typed patterns; "*" among the expected
// (unexpected) addresses makes the set a preference.
TEST(DnsSection, DomainRulesHostsPatternsAndAddressSets) {
  using T = app::dns::DomainMatchingType;
  auto c = Build(R"({
    "servers": [{"address": "1.1.1.1",
                 "domains": ["domain:a.test", "full:b.test", "keyword:kw", "regexp:^r$", "plain", "dotless:"],
                 "expectedIPs": ["192.0.2.0/24", "*"], "unexpectedIPs": ["198.51.100.1"]},
                {"address": "1.1.1.2", "expectIPs": ["203.0.113.0/24"]}],
    "hosts": {"domain:sub.test": "1.1.1.1", "keyword:kw": "1.1.1.2", "regexp:^x$": "1.1.1.3", "plain.test": "1.1.1.4",
              "full:f.test": "1.1.1.5"}
  })");
  ASSERT_TRUE(c.ok()) << c.error().String();
  const auto& s = c->name_server[0];
  std::vector<std::pair<T, std::string>> got;
  for (const auto& d : s.prioritized_domain) got.emplace_back(d.type, d.domain);
  // A bare rule such as "plain" becomes a Keyword, and "dotless:" with no text becomes a regex
  // matching names without a dot.
  EXPECT_EQ(got, (std::vector<std::pair<T, std::string>>{{T::Subdomain, "a.test"},
                                                         {T::Full, "b.test"},
                                                         {T::Keyword, "kw"},
                                                         {T::Regex, "^r$"},
                                                         {T::Keyword, "plain"},
                                                         {T::Regex, "^[^.]*$"}}));
  // original_rules keeps each rule as written, one per entry; "plain" has size 1.
  ASSERT_EQ(s.original_rules.size(), 6u);
  EXPECT_EQ(s.original_rules[4].rule, "plain");
  EXPECT_EQ(s.original_rules[4].size, 1u);
  // "*" among expectedIPs sets act_prior and is not counted in expected_geoip, which holds only
  // the /24.
  EXPECT_TRUE(s.act_prior);
  EXPECT_FALSE(s.act_unprior);
  EXPECT_EQ(s.expected_geoip.size(), 1u);
  EXPECT_EQ(s.unexpected_geoip.size(), 1u);
  EXPECT_EQ(c->name_server[1].expected_geoip.size(), 1u);  // "expectIPs" when "expectedIPs" is empty
  EXPECT_FALSE(c->name_server[1].act_prior);
  got.clear();
  // Unlike server domains, a bare host key is a Full match; the order follows the sorted raw keys,
  // prefixes included.
  for (const auto& h : c->static_hosts) got.emplace_back(h.type, h.domain);
  EXPECT_EQ(got, (std::vector<std::pair<T, std::string>>{{T::Subdomain, "sub.test"},
                                                         {T::Full, "f.test"},
                                                         {T::Keyword, "kw"},
                                                         {T::Full, "plain.test"},
                                                         {T::Regex, "^x$"}}));
}

// "useSystemHosts": the hosts file's names come after the configured hosts, as full names.
TEST(DnsSection, SystemHostsAfterConfiguredHosts) {
  test::TempDir dir;
  // The file has a name with capitals and a trailing dot, a second name on the same line, and a
  // commented-out line.
  test::WriteFile(dir / "hosts", "192.0.2.5 Sys.Test. other.test\n# 192.0.2.6 no.test\n");
  const std::string section = R"({"hosts": {"domain:cfg.test": "192.0.2.1"}, "useSystemHosts": true})";
  auto c = Build(section, dir / "hosts");
  ASSERT_TRUE(c.ok()) << c.error().String();
  ASSERT_EQ(c->static_hosts.size(), 3u);
  EXPECT_EQ(c->static_hosts[0].domain, "cfg.test");
  // Names are lower-cased and lose the trailing dot, and each name on a line becomes its own Full
  // entry with that line's IP; the # line adds nothing.
  EXPECT_EQ(c->static_hosts[1].domain, "sys.test");
  EXPECT_EQ(c->static_hosts[1].type, app::dns::DomainMatchingType::Full);
  ASSERT_EQ(c->static_hosts[1].ip.size(), 1u);
  EXPECT_EQ(c->static_hosts[1].ip[0].IPText(), "192.0.2.5");
  EXPECT_EQ(c->static_hosts[2].domain, "other.test");
  // Without the switch the file is not read; a file that cannot be read fails the section.
  auto off = Build(R"({"useSystemHosts": false})", dir / "missing");
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->static_hosts.empty());
  auto bad = Build(section, dir / "missing");
  ASSERT_FALSE(bad.ok());
  // Message gives only this error's own text; String, printed on failure, may carry more.
  EXPECT_EQ(bad.error().Message(), "failed to read system hosts") << bad.error().String();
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
           {R"({"hosts": {"domain:": "1.1.1.1"}})", "empty domain type of rule: domain:"},
           {R"({"hosts": {"keyword:": "1.1.1.1"}})", "empty keyword type of rule: keyword:"},
           {R"({"hosts": {"dotless:a.b": "1.1.1.1"}})", "substr in dotless rule should not contain a dot: a.b"},
           {R"({"servers": [{"address": "1.1.1.1", "domains": ["geosite:"]}]})", "invalid domain rule: geosite:"},
           {R"({"servers": [{"address": "1.1.1.1", "expectedIPs": ["300.1.1.1"]}]})", "invalid expected IP rule: "},
           {R"({"servers": [{"address": "1.1.1.1", "unexpectedIPs": ["x"]}]})", "invalid unexpected IP rule: "},
       }) {
    auto r = Build(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    // Each case checks that the error contains the expected text, so the IP rule cases only check
    // the message prefix.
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
