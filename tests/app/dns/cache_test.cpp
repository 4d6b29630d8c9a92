// The answer cache with an injected clock, the merging of the two families' results, and the
// reading of answers into cache records.
#include "app/dns/cache.h"

#include <gtest/gtest.h>

#include "app/dns/nameserver.h"
#include "common/protocol/dns/message.h"

namespace vexlo::app::dns {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
namespace wire = common::protocol::dns;

// Time source for the cache. The lambda from fn captures this, so the FakeClock must outlive any
// cache built with it, and changing now moves the cache's time at once.
struct FakeClock {
  steady_clock::time_point now = steady_clock::time_point() + std::chrono::hours(1);
  Clock fn() {
    return [this] { return now; };
  }
};

// Builds a record from address texts, an absolute expiry and an rcode that defaults to 0.
IPRecord Rec(std::vector<std::string> ips, steady_clock::time_point expire, uint16_t rcode = 0) {
  IPRecord r;
  for (auto& s : ips) r.ips.push_back(common::net::ParseAddress(s));
  r.expire = expire;
  r.rcode = rcode;
  return r;
}

// Going by the results below, kV4 selects only the A family, kV6 only the AAAA family, and kBoth
// both.
constexpr IPOption kBoth{true, true, false};
constexpr IPOption kV4{true, false, false};
constexpr IPOption kV6{false, true, false};

TEST(DnsCache, TtlCountsDownAndServeStaleHasItsLimit) {
  FakeClock clock;
  CacheController::Options o;
  o.name = "test";
  o.clock = clock.fn();
  o.serve_stale = true;
  o.serve_expired_ttl = 30;
  CacheController cache(o);
  // A lives 10 s and AAAA 5 s, so the smaller of the two decides a combined answer.
  cache.Update("a.test.", wire::type::A, Rec({"192.0.2.1"}, clock.now + seconds(10)));
  cache.Update("a.test.", wire::type::AAAA, Rec({"2001:db8::1"}, clock.now + seconds(5)));
  struct Step {
    int advance;
    IPOption opt;
    int64_t ttl;
    size_t count;
    bool stale_ok;
  };
  // Each step advances the clock by the first field, which accumulates, then checks the remaining
  // TTL, the address count and whether stale serving is allowed. At t=6 AAAA is 1 s past expiry,
  // so kBoth gives -1 but still returns both addresses. At t=36 A is 26 s past expiry and within
  // the 30 s limit. At t=46 it is 36 s past expiry, so Find still returns it, but MayServeStale
  // refuses.
  for (const Step& s : std::vector<Step>{{0, kBoth, 5, 2, false},
                                         {0, kV4, 10, 1, false},
                                         {3, kV6, 2, 1, false},
                                         {3, kBoth, -1, 2, true},   // AAAA expired a second ago
                                         {0, kV4, 4, 1, false},
                                         {30, kV4, -26, 1, true},
                                         {10, kV4, -36, 1, false}}) {  // beyond the 30 s limit
    clock.now += seconds(s.advance);
    auto hit = cache.Find("a.test.", s.opt);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->ttl, s.ttl);
    EXPECT_EQ(hit->ips.size(), s.count);
    // MayServeStale is judged only from the TTL handed in, here the one Find reported.
    EXPECT_EQ(cache.MayServeStale(hit->ttl), s.stale_ok) << s.ttl;
  }
  EXPECT_FALSE(cache.Find("other.test.", kBoth).has_value());
  // Clean-up drops what is past the serve-stale limit.
  cache.Cleanup();
  // Both records are now further past expiry than serve_expired_ttl, so Cleanup removes both
  // names.
  EXPECT_EQ(cache.size(), 0u);
}

// serve_expired_ttl keeps its default here. Each record lasts 1 s and the clock moves 1 s per
// insert, so only max_entries limits size. The newest name survives and the oldest is dropped.
TEST(DnsCache, BoundedEvenWithUnlimitedServeStale) {
  FakeClock clock;
  CacheController::Options o;
  o.clock = clock.fn();
  o.serve_stale = true;  // nothing ever expires
  o.max_entries = 100;
  CacheController cache(o);
  for (int i = 0; i < 1000; ++i) {
    cache.Update("n" + std::to_string(i) + ".test.", wire::type::A, Rec({"192.0.2.1"}, clock.now + seconds(1)));
    clock.now += seconds(1);
  }
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_TRUE(cache.Find("n999.test.", kV4).has_value());
  EXPECT_FALSE(cache.Find("n0.test.", kV4).has_value());
}

TEST(DnsCache, MergingTheFamilies) {
  auto now = steady_clock::time_point() + std::chrono::hours(1);
  // FromRecord turns an optional cache record into a FamilyResult with TTLs taken relative to now.
  // nullopt stands for a family with no record.
  auto fr = [&](std::optional<IPRecord> r) { return FromRecord(r, now); };
  auto good4 = fr(Rec({"192.0.2.1"}, now + seconds(60)));
  auto good6 = fr(Rec({"2001:db8::1"}, now + seconds(20)));
  auto nx4 = fr(Rec({}, now + seconds(30), 3));
  auto nx6 = fr(Rec({}, now + seconds(30), 3));
  auto servfail6 = fr(Rec({}, now + seconds(30), 2));
  auto empty6 = fr(Rec({}, now + seconds(30)));
  auto none = fr(std::nullopt);
  FamilyResult timeout6;
  timeout6.err = Error::New("test", "i/o timeout");
  struct Case {
    std::string what;
    IPOption opt;
    FamilyResult a, aaaa;
    size_t ips;
    int64_t ttl;
    std::string err;  // text the error contains, empty: none
  };
  // The TTL of a merge is the smaller one that contributes: 60 and 20 give 20, and an empty AAAA
  // that expires in 30 s lowers the A answer's 60 to 30. A failed family carries no TTL. With a
  // single family selected, only that family's result counts, even if the other one answered.
  std::vector<Case> cases = {
      {"both answer", kBoth, good4, good6, 2, 20, ""},
      {"an AAAA failure keeps the A answer", kBoth, good4, timeout6, 1, 60, ""},
      {"an empty AAAA keeps the A answer", kBoth, good4, empty6, 1, 30, ""},
      {"same error twice is that error", kBoth, nx4, nx6, 0, 30, "rcode: 3"},
      {"different errors are combined", kBoth, nx4, servfail6, 0, 30, "multierr: "},
      {"a real error is not hidden by a missing record", kBoth, none, timeout6, 0, 0, "i/o timeout"},
      {"nothing at all", kBoth, none, none, 0, 0, "record not found"},
      {"one family as it is", kV6, good4, servfail6, 0, 30, "rcode: 2"},
      {"one family as it is (A)", kV4, good4, servfail6, 1, 60, ""},
  };
  for (const auto& c : cases) {
    auto m = Merge(c.opt, c.a, c.aaaa);
    EXPECT_EQ(m.ips.size(), c.ips) << c.what;
    EXPECT_EQ(m.ttl, c.ttl) << c.what;
    if (c.err.empty()) {
      EXPECT_FALSE(m.err) << c.what << ": " << m.err.String();
    } else {
      EXPECT_NE(m.err.String().find(c.err), std::string::npos) << c.what << ": " << m.err.String();
    }
  }
  // The rcode is read from the error chain set with Base, not from the message text. An error that
  // only says "rcode: 3" yields 0.
  EXPECT_EQ(RCodeFromError(Error::New("x", "wrapped").Base(RCodeError(3))), 3);
  EXPECT_EQ(RCodeFromError(Error::New("x", "rcode: 3")), 0);
}

// Packs a response with one A question for x.test. and the given answer and authority sections.
// Pack returns an error that is false on success.
std::vector<uint8_t> Reply(std::vector<wire::Record> answers, std::vector<wire::Record> authority, uint8_t rcode = 0) {
  wire::Message m;
  m.header.response = true;
  m.header.rcode = rcode;
  m.questions.push_back({"x.test.", wire::type::A, wire::kClassIN});
  m.answers = std::move(answers);
  m.authorities = std::move(authority);
  std::vector<uint8_t> out;
  EXPECT_FALSE(wire::Pack(m, out));
  return out;
}

// The data text is read by type: as an address, as an alias target, or for the SOA case as the
// number placed in the last SOA field, with the other SOA fields fixed. std::stoul throws on
// non-numeric text.
wire::Record RR(std::string name, uint16_t t, uint32_t ttl, std::string data) {
  wire::Record r;
  r.name = std::move(name);
  r.type = t;
  r.ttl = ttl;
  if (t == wire::type::A || t == wire::type::AAAA) r.ip = common::net::ParseAddress(data);
  if (t == wire::type::CNAME) r.target = data;
  if (t == wire::type::SOA) r.soa = wire::SOAData{"ns.test.", "root.test.", 1, 2, 3, 4, uint32_t(std::stoul(data))};
  return r;
}

TEST(DnsCache, HowLongAnAnswerIsKept) {
  auto now = steady_clock::time_point() + std::chrono::hours(1);
  struct Case {
    std::string what;
    std::vector<uint8_t> reply;
    size_t ips;
    int64_t seconds;
    uint16_t rcode;
  };
  // In the shown cases, positive answers keep the smallest answer TTL (600 and 40 give 40), raise
  // 0 to 1 and cap at 300. A record of another type adds no address but still sets the expiry to
  // 60. Negative replies use the smaller of the SOA's own TTL and its last field (3600 and 30 give
  // 30; 10 and 900 give 10), also capped at 300, and 300 without an SOA. The header rcode is
  // copied as it is.
  std::vector<Case> cases = {
      {"smallest answer TTL", Reply({RR("x.test.", 5, 600, "y.test."), RR("y.test.", 1, 40, "192.0.2.1")}, {}), 1, 40, 0},
      {"TTL 0 counts as one second", Reply({RR("x.test.", 1, 0, "192.0.2.1")}, {}), 1, 1, 0},
      {"at most 300 seconds", Reply({RR("x.test.", 1, 86400, "192.0.2.1")}, {}), 1, 300, 0},
      {"other families are not taken", Reply({RR("x.test.", 28, 60, "2001:db8::1")}, {}), 0, 60, 0},
      {"negative: the SOA minimum", Reply({}, {RR("test.", 6, 3600, "30")}, 3), 0, 30, 3},
      {"negative: the SOA record's own TTL when lower", Reply({}, {RR("test.", 6, 10, "900")}, 0), 0, 10, 0},
      {"negative: capped at 300", Reply({}, {RR("test.", 6, 86400, "86400")}, 3), 0, 300, 3},
      {"negative without SOA", Reply({}, {}, 2), 0, 300, 2},
  };
  for (const auto& c : cases) {
    IPRecord r = RecordFromReply(c.reply, wire::type::A, now);
    EXPECT_EQ(r.ips.size(), c.ips) << c.what;
    EXPECT_EQ(r.expire - now, seconds(c.seconds)) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
  }
  // A broken record ends the list with what came before it.
  auto reply = Reply({RR("x.test.", 1, 60, "192.0.2.1"), RR("x.test.", 1, 60, "192.0.2.2")}, {});
  // Cutting the last two bytes truncates the second answer. Only the first address is then
  // expected, and the function still returns a record instead of failing.
  reply.resize(reply.size() - 2);
  IPRecord r = RecordFromReply(reply, wire::type::A, now);
  EXPECT_EQ(r.ips.size(), 1u);
}

}  // namespace
}  // namespace vexlo::app::dns
