// The DNS feature: hosts table, serial and parallel querying, filters and error merging, with
// scripted name servers whose answers the test releases one by one; and the feature in front
// of a real unbound behind a server that refuses connections.
#include "app/dns/dns.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/signal/notifier.h"

namespace vexlo::app::dns {
namespace {

using common::net::ParseAddress;

// A name server that answers what it is told, when the test opens its gate.
class Scripted final : public NameServer {
 public:
  Scripted(std::string name, Result<LookupResult> answer, asio::io_context* gated = nullptr)
      : name_(std::move(name)), answer_(std::move(answer)) {
    if (gated) gate_ = std::make_unique<common::signal::Notifier>(gated->get_executor());
  }
  std::string Name() const override { return name_; }
  bool IsDisableCache() const override { return true; }
  asio::awaitable<Result<LookupResult>> QueryIP(std::string, IPOption opt, std::chrono::milliseconds) override {
    ++calls;
    last = opt;
    if (gate_) co_await gate_->Wait();
    co_return answer_;
  }
  void Open() { gate_->Signal(); }
  int calls = 0;
  IPOption last;

 private:
  std::string name_;
  Result<LookupResult> answer_;
  std::unique_ptr<common::signal::Notifier> gate_;
};

LookupResult IPs(std::vector<std::string> ips, uint32_t ttl = 60) {
  LookupResult r;
  for (auto& s : ips) r.ips.push_back(ParseAddress(s));
  r.ttl = ttl;
  return r;
}

std::string Texts(const LookupResult& r) {
  std::string s;
  for (const auto& ip : r.ips) s += (s.empty() ? "" : " ") + ip.IPText();
  return s;
}

// Runs what is ready (the context may have run out of work before).
void Poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Starts a lookup; the caller drives `io` and reads the result when done.
struct Pending {
  bool done = false;
  std::optional<Result<LookupResult>> result;
};
std::shared_ptr<Pending> Start(asio::io_context& io, DNS& dns, std::string name, IPOption opt) {
  auto p = std::make_shared<Pending>();
  asio::co_spawn(
      io,
      [&dns, p, name, opt]() -> asio::awaitable<void> {
        auto r = co_await dns.LookupIP(name, opt);
        p->result = std::move(r);
        p->done = true;
      },
      asio::detached);
  Poll(io);
  return p;
}

constexpr IPOption kBoth{true, true, false};

ClientConfig Client(std::shared_ptr<NameServer> s, uint32_t policy = 1) {
  ClientConfig c;
  c.server = std::move(s);
  c.policy_id = policy;
  return c;
}

TEST(DnsFeature, HostsTable) {
  asio::io_context io;
  auto server = std::make_shared<Scripted>("s", IPs({"192.0.2.99"}));
  std::vector<HostMapping> hosts = {{"v4.test", {ParseAddress("192.0.2.1")}, ""},
                                    {"both.test", {ParseAddress("192.0.2.2"), ParseAddress("2001:db8::2")}, ""},
                                    {"nx.test", {}, "#3"},
                                    {"zero.test", {}, "#0"},
                                    {"alias.test", {}, "Both.test"},
                                    {"chain1.test", {}, "alias.test"},
                                    {"elsewhere.test", {}, "real.example"},
                                    {"sub.test", {ParseAddress("192.0.2.5")}, "", DomainMatchingType::Subdomain},
                                    {"kw", {ParseAddress("192.0.2.6")}, "", DomainMatchingType::Keyword},
                                    {"^r[0-9]+\\.test$", {ParseAddress("192.0.2.7")}, "", DomainMatchingType::Regex},
                                    {"[", {ParseAddress("192.0.2.8")}, "", DomainMatchingType::Regex}};
  auto table = StaticHosts::Make(hosts);
  ASSERT_TRUE(table.ok());
  DNS::Options o;
  o.hosts = *table;
  o.clients.push_back(Client(server));
  DNS dns(o);
  struct Case {
    std::string name;
    IPOption opt;
    std::string ips;  // empty: the error text below
    std::string err;
    int calls_after;
  };
  std::vector<Case> cases = {
      {"v4.test", kBoth, "192.0.2.1", "", 0},
      {"V4.test.", kBoth, "192.0.2.1", "", 0},
      {"v4.test", IPOption{false, true, false}, "", "empty response", 0},
      {"nx.test", kBoth, "", "returning nil for domain nx.test > features/dns: rcode: 3", 0},
      {"zero.test", kBoth, "", "empty response", 0},
      {"chain1.test", IPOption{false, true, false}, "2001:db8::2", "", 0},
      {"elsewhere.test", kBoth, "192.0.2.99", "", 1},
      {".", kBoth, "", "empty domain name", 1},
      // Patterns: every matching one contributes (domains before the other kinds).
      {"a.b.SUB.test", kBoth, "192.0.2.5", "", 1},
      {"kw.sub.test", kBoth, "192.0.2.5 192.0.2.6", "", 1},
      {"r42.test", kBoth, "192.0.2.7", "", 1},
      {"rx42.test", kBoth, "192.0.2.99", "", 2},
  };
  for (const auto& c : cases) {
    auto p = Start(io, dns, c.name, c.opt);
    Poll(io);
    ASSERT_TRUE(p->done) << c.name;
    auto& r = *p->result;
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().String();
      EXPECT_EQ(Texts(*r), c.ips) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().String().find(c.err), std::string::npos) << c.name << ": " << r.error().String();
    }
    EXPECT_EQ(server->calls, c.calls_after) << c.name;
  }
  EXPECT_FALSE(StaticHosts::Make({{"bad.test", {}, "#x"}}).ok());
}

// Which servers a name goes to: the servers whose domains match it (in the order the rules
// were added), then the others as fall-backs unless they skip that; "finalQuery" ends the
// list. The system resolver ("localhost") serves dotless and local-only names first.
TEST(DnsFeature, ServersAreChosenByTheirDomains) {
  using T = DomainMatchingType;
  auto make = [](bool disable_fallback, bool disable_if_match) {
    DNS::Options o;
    auto add = [&](std::shared_ptr<NameServer> s, std::vector<PriorityDomain> d, bool final_query, bool skip) {
      ClientConfig c = Client(std::move(s));
      c.domains = std::move(d);
      c.final_query = final_query;
      c.skip_fallback = skip;
      o.clients.push_back(std::move(c));
    };
    add(std::make_shared<Scripted>("A", IPs({})), {{T::Subdomain, "a.com"}, {T::Keyword, "shared"}}, false, false);
    add(std::make_shared<Scripted>("B", IPs({})), {{T::Full, "b.com"}}, true, false);
    add(std::make_shared<Scripted>("C", IPs({})), {{T::Subdomain, "c.com"}, {T::Regex, "("}, {T::Keyword, "shared"}},
        false, true);
    add(std::make_shared<Scripted>("D", IPs({})), {}, false, false);
    add(std::make_shared<LocalNameServer>(), {}, false, true);
    o.disable_fallback = disable_fallback;
    o.disable_fallback_if_match = disable_if_match;
    return std::make_unique<DNS>(std::move(o));
  };
  struct Case {
    bool disable_fallback, disable_if_match;
    std::string name, servers;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, "www.A.com.", "A B"},        // B is a fall-back, and final
           {false, false, "b.com", "B"},               // final: nothing after it
           {false, false, "www.b.com", "A B"},         // a full name is not a subdomain
           {false, false, "x.c.com", "C A B"},         // C skips fall-backs, but matched
           {false, false, "shared.c.com", "A C B"},    // rules in the order they were added
           {false, false, "other.org", "A B"},
           {false, false, "printer", "localhost A B"}, // dotless
           {false, false, "nas.home.arpa", "localhost A B"},
           {false, true, "x.c.com", "C"},
           {false, true, "other.org", "A B"},
           {true, false, "x.c.com", "C"},
           {true, false, "other.org", "A"},            // nothing chosen: the first server
       }) {
    auto dns = make(c.disable_fallback, c.disable_if_match);
    std::string got;
    for (const ClientConfig* cl : dns->SortClients(c.name)) got += (got.empty() ? "" : " ") + cl->server->Name();
    EXPECT_EQ(got, c.servers) << c.name << " fallback " << !c.disable_fallback << " if-match " << !c.disable_if_match;
  }
}

TEST(DnsFeature, SerialQueryFallsThroughAndMergesErrors) {
  asio::io_context io;
  auto fail = std::make_shared<Scripted>("a", Result<LookupResult>(Error::New("test", "i/o timeout")));
  auto empty = std::make_shared<Scripted>("b", IPs({}));
  auto good = std::make_shared<Scripted>("c", IPs({"192.0.2.7", "198.51.100.1"}));
  auto after = std::make_shared<Scripted>("d", IPs({"192.0.2.8"}));
  DNS::Options o;
  o.clients = {Client(fail), Client(empty), Client(good), Client(after)};
  // Expected addresses filter, unexpected ones are filtered out of c's answer.
  o.clients[2].unexpected = [](const common::net::Address& a) { return a.IPText() == "198.51.100.1"; };
  DNS dns(o);
  auto p = Start(io, dns, "x.test", kBoth);
  ASSERT_TRUE(p->done);
  ASSERT_TRUE(p->result->ok());
  EXPECT_EQ(Texts(**p->result), "192.0.2.7");
  EXPECT_EQ(after->calls, 0);

  struct Case {
    std::string what;
    std::vector<Error> errs;
    std::string text;
  };
  Error timeout = Error::New("test", "i/o timeout");
  std::vector<Case> cases = {
      {"none", {}, "empty response"},
      {"only empty", {EmptyResponse(), EmptyResponse()}, "empty response"},
      {"same error", {timeout, RecordNotFound(), timeout}, "returning nil for domain x > test: i/o timeout"},
      {"different errors", {timeout, RCodeError(3)}, "returning nil for domain x > multierr: "},
      {"only not found", {RecordNotFound()}, "returning nil for domain x > app/dns: record not found"},
  };
  for (const auto& c : cases) {
    Error e = DNS::MergeQueryErrors("x", c.errs);
    EXPECT_NE(e.String().find(c.text), std::string::npos) << c.what << ": " << e.String();
  }
}

TEST(DnsFeature, ParallelGroupsAnswerAsSoonAsTheirTurnIsDecided) {
  asio::io_context io;
  // A and B share a policy; C has its own.
  auto a = std::make_shared<Scripted>("a", IPs({"192.0.2.1"}), &io);
  auto b = std::make_shared<Scripted>("b", IPs({"192.0.2.2"}));
  auto c = std::make_shared<Scripted>("c", IPs({"192.0.2.3"}));
  DNS::Options o;
  o.parallel = true;
  o.clients = {Client(a, 1), Client(b, 1), Client(c, 2)};
  {
    DNS dns(o);
    auto p = Start(io, dns, "x.test", kBoth);
    ASSERT_TRUE(p->done);  // B answered while A is still out
    EXPECT_EQ(Texts(**p->result), "192.0.2.2");
    a->Open();
    Poll(io);
  }
  // A and B fail, C answered long ago: the answer comes when the last of A and B has failed.
  auto a2 = std::make_shared<Scripted>("a", Result<LookupResult>(Error::New("test", "refused")));
  auto b2 = std::make_shared<Scripted>("b", Result<LookupResult>(Error::New("test", "refused")), &io);
  o.clients = {Client(a2, 1), Client(b2, 1), Client(c, 2)};
  DNS dns(o);
  auto p = Start(io, dns, "x.test", kBoth);
  Poll(io);
  EXPECT_FALSE(p->done);
  EXPECT_EQ(c->calls, 2);
  b2->Open();
  Poll(io);
  ASSERT_TRUE(p->done);
  EXPECT_EQ(Texts(**p->result), "192.0.2.3");
}

}  // namespace
}  // namespace vexlo::app::dns
