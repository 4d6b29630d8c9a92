// Fake DNS: address assignment in a pool, the bounded binding table, the "fakedns" name
// server, and the "fakeDns" section with its default pools.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include <optional>

#include "app/dns/cache.h"
#include "app/dns/fakedns/fakedns.h"
#include "cmd/register_all.h"
#include "infra/conf/serial/loader.h"

namespace vexlo::app::dns::fakedns {
namespace {

using common::net::Address;
using common::net::ParseAddress;

MillisClock Fixed(int64_t ms) {
  return [ms] { return ms; };
}

// On failure the error is reported and null is returned, so the caller's ASSERT_TRUE(h) ends the
// test.
std::shared_ptr<Holder> MakeHolder(const std::string& pool, int64_t lru, MillisClock clock) {
  auto h = Holder::New({pool, lru}, std::move(clock));
  EXPECT_TRUE(h.ok()) << h.error().String();
  return h.ok() ? *h : nullptr;
}

// The pool has four addresses and the table two bindings. With the clock at 0, a takes .0 and b
// takes .1, the next free one. Asking for a again makes it the most recent, so c evicts b, and b's
// address no longer maps to any domain.
TEST(FakeDNS, ThreeDomainsInATableOfTwoEvictTheFirst) {
  // Every name starts looking at the pool's first address: the table decides which is free.
  auto h = MakeHolder("198.18.0.0/30", 2, Fixed(0));
  ASSERT_TRUE(h);
  auto a = h->GetFakeIPForDomain("a.test");
  auto b = h->GetFakeIPForDomain("b.test");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0], ParseAddress("198.18.0.0"));
  EXPECT_EQ(b[0], ParseAddress("198.18.0.1"));
  EXPECT_EQ(h->GetFakeIPForDomain("a.test"), a);  // the same while bound; now the most recent
  auto c = h->GetFakeIPForDomain("c.test");
  // b was the least recently used: c never gets a bound address, and b's binding is gone.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_NE(c[0], a[0]);
  EXPECT_EQ(h->GetDomainFromFakeDNS(a[0]), "a.test");
  EXPECT_EQ(h->GetDomainFromFakeDNS(c[0]), "c.test");
  EXPECT_EQ(h->GetDomainFromFakeDNS(b[0]), "");
  // A new name for b now gets a fresh binding.
  EXPECT_EQ(h->GetDomainFromFakeDNS(h->GetFakeIPForDomain("b.test")[0]), "b.test");
}

// Eviction removes only the binding: the evicted address still belongs to the pool.
TEST(FakeDNS, InTurnTheFirstOfThreeIsEvicted) {
  auto h = MakeHolder("198.18.0.0/15", 2, Fixed(1234567));
  ASSERT_TRUE(h);
  auto first = h->GetFakeIPForDomain("one.test")[0];
  h->GetFakeIPForDomain("two.test");
  h->GetFakeIPForDomain("three.test");
  EXPECT_EQ(h->GetDomainFromFakeDNS(first), "");
  EXPECT_TRUE(h->IsIPInIPPool(first));
}

TEST(FakeDNS, AssignmentWrapsToThePoolStart) {
  // The clock points at the last address of the pool; the next free one is the first.
  auto h = MakeHolder("198.18.0.0/30", 3, Fixed(3 + 4 * 1000));
  ASSERT_TRUE(h);
  // After .3 is taken, the search for a free address wraps to the pool start. The IPv6 /126
  // behaves the same with its four addresses.
  EXPECT_EQ(h->GetFakeIPForDomain("x.test")[0], ParseAddress("198.18.0.3"));
  EXPECT_EQ(h->GetFakeIPForDomain("y.test")[0], ParseAddress("198.18.0.0"));
  auto v6 = MakeHolder("fc00::/126", 3, Fixed(3));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->GetFakeIPForDomain("x.test")[0], ParseAddress("fc00::3"));
  EXPECT_EQ(v6->GetFakeIPForDomain("y.test")[0], ParseAddress("fc00::"));
}

TEST(FakeDNS, PoolAndTableSizes) {
  struct Case {
    std::string pool;
    int64_t lru;
    std::string error;  // empty: starts
  };
  // A /30 holds four addresses, and an LRU size of 4 is already rejected, so the table must be
  // smaller than the pool. A zero or negative size, an empty pool, a missing or out-of-range
  // prefix and a non-address are refused.
  const Case cases[] = {
      {"198.18.0.0/30", 1, ""},
      {"198.18.0.0/30", 2, ""},
      {"198.18.0.0/30", 3, ""},
      {"198.18.0.0/30", 4, "LRU size is bigger than subnet size"},
      {"198.18.0.0/30", 0, "invalid fakeDNS setting"},
      {"198.18.0.0/30", -1, "invalid fakeDNS setting"},
      {"198.18.0.0/15", 65535, ""},
      {"fc00::/18", 32768, ""},
      {"", 10, "invalid fakeDNS setting"},
      {"198.18.0.0", 10, "Unable to parse CIDR for Fake DNS IP assignment"},
      {"198.18.0.0/33", 10, "Unable to parse CIDR for Fake DNS IP assignment"},
      {"name.test/8", 10, "Unable to parse CIDR for Fake DNS IP assignment"},
  };
  for (const auto& c : cases) {
    // Without a clock argument, Holder::New uses its default clock.
    auto h = Holder::New({c.pool, c.lru});
    if (c.error.empty()) {
      EXPECT_TRUE(h.ok()) << c.pool << " " << c.lru << ": " << h.error().String();
    } else {
      ASSERT_FALSE(h.ok()) << c.pool << " " << c.lru;
      EXPECT_NE(h.error().String().find(c.error), std::string::npos) << h.error().String();
    }
  }
}

TEST(FakeDNS, PoolsOfBothFamilies) {
  // One IPv4 and one IPv6 pool, both starting at offset 42.
  auto m = HolderMulti::New({{{"198.18.0.0/15", 100}, {"fc00::/18", 100}}}, Fixed(42));
  ASSERT_TRUE(m.ok()) << m.error().String();
  auto v4 = (*m)->GetFakeIPForDomain3("a.test", true, false);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_TRUE(v4[0].IsIPv4());
  EXPECT_EQ(v4[0], ParseAddress("198.18.0.42"));
  // With both families, the IPv4 address comes first and the IPv6 one second, and reverse lookup
  // works through either address.
  auto both = (*m)->GetFakeIPForDomain("a.test");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], v4[0]);
  EXPECT_EQ(both[1], ParseAddress("fc00::2a"));
  EXPECT_EQ((*m)->GetDomainFromFakeDNS(both[1]), "a.test");
  EXPECT_TRUE((*m)->IsIPInIPPool(ParseAddress("198.19.255.255")));
  EXPECT_FALSE((*m)->IsIPInIPPool(ParseAddress("198.20.0.0")));
  EXPECT_FALSE((*m)->IsIPInIPPool(common::net::DomainAddress("a.test")));
  EXPECT_EQ((*m)->GetDomainFromFakeDNS(ParseAddress("192.0.2.1")), "");
  // One bad pool makes the whole multi-pool construction fail.
  auto bad = HolderMulti::New({{{"198.18.0.0/15", 100}, {"fc00::/18", 0}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().String().find("Cannot start all fake dns pools"), std::string::npos) << bad.error().String();
}

// Writes through out, which must outlive the coroutine.
asio::awaitable<void> Ask(Server* s, std::string domain, IPOption opt, std::optional<Result<LookupResult>>* out) {
  out->emplace(co_await s->QueryIP(std::move(domain), opt, std::chrono::milliseconds(1000)));
}

// Runs a private io_context until the query ends, so out is set before it is read. The third
// option field is true for these queries.
Result<LookupResult> Query(Server& s, const std::string& domain, bool v4, bool v6) {
  asio::io_context io;
  std::optional<Result<LookupResult>> out;
  asio::co_spawn(io, Ask(&s, domain, {v4, v6, true}, &out), asio::detached);
  io.run();
  return std::move(*out);
}

// Without an engine, every query fails. An engine with only an IPv4 pool answers A queries with
// TTL 1 and gives EmptyResponse for AAAA.
TEST(FakeDNS, NameServerAnswersFromTheEngine) {
  Server s;
  EXPECT_EQ(s.Name(), "FakeDNS");
  EXPECT_TRUE(s.IsDisableCache());
  auto none = Query(s, "a.test", true, true);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().String().find("Unable to locate a fake DNS Engine"), std::string::npos);
  auto v4only = HolderMulti::New({{{"198.18.0.0/30", 2}}}, Fixed(1));
  ASSERT_TRUE(v4only.ok());
  s.set_engine(*v4only);
  auto r = Query(s, "a.test", true, false);
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(r->ttl, 1u);
  ASSERT_EQ(r->ips.size(), 1u);
  EXPECT_EQ(r->ips[0], ParseAddress("198.18.0.1"));
  auto v6 = Query(s, "a.test", false, true);
  ASSERT_FALSE(v6.ok());
  EXPECT_TRUE(v6.error().Is(EmptyResponse())) << v6.error().String();
}

// The built document's fake DNS pools (as the first app), or its error.
Result<FakeDnsPoolMulti> BuiltPools(const std::string& text) {
  // Registration has to happen before loading, so that the JSON sections can be built. The first
  // app of the pools type is returned, else an error.
  cmd::RegisterAll();
  auto built = infra::conf::serial::LoadJSONConfig(text);
  if (!built) return built.error();
  for (const auto& app : built->app)
    if (app.type == FakeDnsPoolMulti::kTypeName) return common::serial::GetRecord<FakeDnsPoolMulti>(app);
  return Error::New("no fake DNS pools");
}

using Pools = std::vector<std::pair<std::string, int64_t>>;

// The sizes are checked with ASSERT first, so a mismatch returns before the loop indexes past
// either list.
void ExpectPools(const FakeDnsPoolMulti& got, const Pools& want, const std::string& what) {
  ASSERT_EQ(got.pools.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.pools[i].ip_pool, want[i].first) << what;
    EXPECT_EQ(got.pools[i].lru_size, want[i].second) << what;
  }
}

TEST(FakeDNSConfig, SectionForms) {
  struct Case {
    std::string section;
    Pools pools;
    std::string error;
  };
  // The section may be one pool object or an array of them. A non-object value, an object without
  // a pool and a negative lruSize fail during config building.
  const Case cases[] = {
      {R"({"ipPool": "198.18.0.0/30", "lruSize": 2})", {{"198.18.0.0/30", 2}}, ""},
      {R"([{"ipPool": "198.18.0.0/16", "lruSize": 9}, {"ipPool": "fc00::/64", "lruSize": 8}])",
       {{"198.18.0.0/16", 9}, {"fc00::/64", 8}},
       ""},
      {"7", {}, "invalid fakedns config"},
      {R"({})", {}, "no valid FakeDNS config"},
      {R"({"ipPool": "198.18.0.0/30", "lruSize": -1})", {}, "lruSize must be at least 1"},
  };
  for (const auto& c : cases) {
    auto r = BuiltPools(R"({"fakeDns": )" + c.section + R"(, "outbounds": [{"protocol": "freedom"}]})");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.section;
      EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.section << ": " << r.error().String();
    ExpectPools(*r, c.pools, c.section);
  }
}

TEST(FakeDNSConfig, DefaultPoolsForAFakednsServer) {
  struct Case {
    std::string dns;
    Pools pools;
  };
  // The server name is matched without regard to case, either as a string or as an object's
  // address. Both families give two pools of 32768; a single-family query strategy gives only that
  // family's pool, with 65535.
  const Case cases[] = {
      {R"({"servers": ["FakeDNS"]})", {{"198.18.0.0/15", 32768}, {"fc00::/18", 32768}}},
      {R"({"servers": [{"address": "fakedns"}], "queryStrategy": "UseIPv4"})", {{"198.18.0.0/15", 65535}}},
      {R"({"servers": ["fakedns"], "queryStrategy": "use_ip_v6"})", {{"fc00::/18", 65535}}},
  };
  for (const auto& c : cases) {
    auto r = BuiltPools(R"({"dns": )" + c.dns + R"(, "outbounds": [{"protocol": "freedom"}]})");
    ASSERT_TRUE(r.ok()) << c.dns << ": " << r.error().String();
    ExpectPools(*r, c.pools, c.dns);
  }
  // Without a "fakedns" server nothing is added.
  auto plain = BuiltPools(R"({"dns": {"servers": ["localhost"]}, "outbounds": [{"protocol": "freedom"}]})");
  // No pools app is built, so BuiltPools returns its own "no fake DNS pools" error.
  EXPECT_FALSE(plain.ok());
}

}  // namespace
}  // namespace vexlo::app::dns::fakedns
