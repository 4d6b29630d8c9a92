/*
 * Tests the router by building it from "routing" JSON through the config builder, asking it for a
 * route on a hand-filled View, and comparing the outbound tag it picks. MakeRouter turns a
 * document into an initialised Router, with an optional DNS client and a selector over a fixed
 * list of outbound tags. pick runs PickRoute on the pool through PickTag and turns a failure into
 * "error: " plus its message, so every table can compare tags and errors as plain strings. Tables
 * cover domain strategies (counting fake DNS queries), single conditions, configuration errors and
 * balancers. Further tests drive webhook posts against raw loopback sockets and the process
 * condition against a connection this program owns.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/router/condition.h"
#include "app/router/router.h"
#include "common/errors/sentinels.h"
#include "common/json/json.h"
#include "infra/conf/router.h"
#include "support/engine.h"
#include "support/fake_dns.h"
#include "support/geo_fixture.h"

namespace vexlo::app::router {
namespace {

using common::net::Address;
using common::net::ParseAddress;

// A routing view with plain fields.
struct View final : features::routing::Context {
  // Each getter below returns its field unchanged. The defaults are target port 443 over TCP with
  // no domain, user or addresses, so a bare View matches only rules on port 443 or with no
  // narrowing field.
  std::string inbound_tag, protocol, domain, user, original_target, route_target, inbound_name;
  std::optional<uint32_t> level;
  std::vector<Address> target_ips, source_ips, local_ips;
  common::net::Port target_port = 443, source_port = 0, local_port = 0;
  common::net::Network network = common::net::Network::TCP;
  bool skip_dns = false;
  std::map<std::string, std::string> attributes;

  std::map<std::string, std::string> GetAttributes() const override { return attributes; }
  std::string GetInboundTag() const override { return inbound_tag; }
  std::vector<Address> GetLocalIPs() const override { return local_ips; }
  common::net::Port GetLocalPort() const override { return local_port; }
  common::net::Network GetNetwork() const override { return network; }
  std::string GetProtocol() const override { return protocol; }
  bool GetSkipDNSResolve() const override { return skip_dns; }
  std::vector<Address> GetSourceIPs() const override { return source_ips; }
  common::net::Port GetSourcePort() const override { return source_port; }
  std::string_view GetTargetDomain() const override { return domain; }
  std::vector<Address> GetTargetIPs() const override { return target_ips; }
  common::net::Port GetTargetPort() const override { return target_port; }
  std::string GetUser() const override { return user; }
  // Always 0; no field feeds it, so no case here can route on it.
  common::net::Port GetVlessRoute() const override { return 0; }
  std::optional<uint32_t> GetUserLevel() const override { return level; }
  std::string GetOriginalTarget() const override { return original_target; }
  std::string GetRouteTarget() const override { return route_target; }
  std::string GetInboundName() const override { return inbound_name; }
};

// The text is kept in a shared string and handed to RawJSON together with the parsed value. When
// parsing fails, the test is marked failed and an empty Value goes on, so the builder still
// reports its own error for that case.
infra::conf::RawJSON json(const std::string& text) {
  auto doc = std::make_shared<const std::string>(text);
  auto parsed = common::json::parse(*doc);
  EXPECT_TRUE(parsed.value) << text;
  return infra::conf::RawJSON{parsed.value ? *parsed.value : common::json::Value(), doc};
}

// Builds a router from a "routing" section; the error text when the document or Init fails.
Result<std::shared_ptr<Router>> MakeRouter(const std::string& routing, std::shared_ptr<features::dns::Client> dns = nullptr,
                                            std::vector<std::string> outbounds = {}) {
  // Builder errors are passed back unchanged. ConfigurationErrorsTable searches their text.
  auto config = infra::conf::BuildRouterConfig(json(routing));
  if (!config) return config.error();
  auto r = std::make_shared<Router>();
  // For each known outbound, in list order, the tag is kept once if it starts with any selector
  // prefix; the break stops a tag from being added twice when two prefixes match it. Example:
  // outbounds {"direct","proxy-a","proxy-b"} with selectors {"proxy-"} give {"proxy-a","proxy-b"},
  // and {"nothing-"} gives an empty list.
  Selector select = [outbounds](const std::vector<std::string>& selectors) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& t : outbounds)
      for (const auto& s : selectors)
        if (t.starts_with(s)) {
          out.push_back(t);
          break;
        }
    return out;
  };
  // Init gets the built config, the DNS client (null unless a test passes FakeDns), the selector
  // above, and a null last argument. Its error, if any, becomes the result.
  if (auto err = r->Init(*config, std::move(dns), select, nullptr)) return err;
  return r;
}

// A failed route becomes "error: <message>" rather than an exception, so tables compare failures
// and tags alike.
asio::awaitable<std::string> PickTag(std::shared_ptr<Router> r, std::shared_ptr<View> v) {
  auto route = co_await r->PickRoute(v);
  if (!route) co_return "error: " + route.error().Message();
  co_return (*route)->GetOutboundTag();
}

// The view is copied into a shared_ptr so the coroutine owns it while it runs on the pool,
// whatever the caller does with its own View.
std::string pick(const std::shared_ptr<Router>& r, const View& v) {
  auto view = std::make_shared<View>(v);
  return test::RunOnPool([r, view] { return PickTag(r, view); });
}

// What pick returns when no rule matches the view.
constexpr const char* kNoMatch = "error: not enough information for making a decision";

// The domain strategy decides whether and when the target domain is resolved.
TEST(Router, DomainStrategiesTable) {
  auto dns = std::make_shared<test::FakeDns>();
  dns->records["example.com"] = {ParseAddress("1.2.3.4")};
  dns->records["other.com"] = {ParseAddress("1.2.3.4")};
  // The same two rules in both orders, so the tables can show how rule order interacts with each
  // strategy.
  const std::string domain_first = R"([{"domain":["example.com"],"outboundTag":"A"},{"ip":["1.2.3.4"],"outboundTag":"B"}])";
  const std::string ip_first = R"([{"ip":["1.2.3.4"],"outboundTag":"B"},{"domain":["example.com"],"outboundTag":"A"}])";
  // queries is the number of lookups FakeDns saw during the one pick. The table uses both the "IP"
  // and "Ip" spellings, and each must build.
  struct {
    const char* strategy;
    const std::string& rules;
    const char* domain;
    bool skip_dns;
    std::string tag;
    size_t queries;
  } cases[] = {
      {"AsIs", domain_first, "example.com", false, "A", 0},
      {"AsIs", domain_first, "other.com", false, kNoMatch, 0},
      {"IPIfNonMatch", domain_first, "other.com", false, "B", 1},
      {"IPOnDemand", domain_first, "other.com", false, "B", 1},
      {"IPOnDemand", domain_first, "example.com", false, "A", 0},
      // The IP rule comes first: on demand resolves in the first pass, the second pass of
      // IpIfNonMatch never runs because the domain rule matched without resolving.
      {"IpOnDemand", ip_first, "example.com", false, "B", 1},
      {"IpIfNonMatch", ip_first, "example.com", false, "A", 0},
      {"AsIs", ip_first, "example.com", false, "A", 0},
      {"IpIfNonMatch", domain_first, "other.com", true, kNoMatch, 0},
      {"IpOnDemand", domain_first, "other.com", true, kNoMatch, 0},
      {"IpOnDemand", domain_first, "unknown.test", false, kNoMatch, 1},
      {"IpIfNonMatch", domain_first, "unknown.test", false, kNoMatch, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " " + c.domain + " skip=" + std::to_string(c.skip_dns));
    auto r = MakeRouter(std::string(R"({"domainStrategy":")") + c.strategy + R"(","rules":)" + c.rules + "}", dns);
    ASSERT_TRUE(r.ok()) << r.error().String();
    View v;
    v.domain = c.domain;
    v.skip_dns = c.skip_dns;
    // Drops queries left by earlier cases, so the count below covers only this pick.
    dns->TakeQueries();
    EXPECT_EQ(pick(*r, v), c.tag);
    EXPECT_EQ(dns->TakeQueries().size(), c.queries);
  }
}

// Each condition alone, in a table of views that match and views that do not.
TEST(Router, ConditionsTable) {
  // Held for the whole test; the geoip: and geosite: entries below depend on the data it provides.
  test::GeoAssets assets;
  auto r = MakeRouter(R"({"rules":[
    {"inboundTag":["socks-in"],"outboundTag":"by-inbound"},
    {"protocol":["http"],"outboundTag":"by-protocol"},
    {"port":"1000-2000,3000","network":"tcp","outboundTag":"by-port"},
    {"sourcePort":"7","outboundTag":"by-source-port"},
    {"user":["a@b.c","regexp:^vip-"],"outboundTag":"by-user"},
    {"attrs":{":method":"^GET$"},"outboundTag":"by-attrs"},
    {"sourceIP":["192.0.2.0/24"],"outboundTag":"by-source-ip"},
    {"ip":["geoip:!cn","geoip:!us"],"network":"udp","outboundTag":"not-cn-us"},
    {"ip":["geoip:cn"],"outboundTag":"cn-ip"},
    {"domain":["geosite:cn@ads"],"outboundTag":"cn-ads"},
    {"domain":["geosite:category-ads","dotless:lo|","keyword:Taobao"],"outboundTag":"sites"},
    {"domains":["dotless:"],"outboundTag":"dotless"}
  ]})");
  ASSERT_TRUE(r.ok()) << r.error().String();
  // Starts every view at target port 9, outside by-port's 1000-2000 and 3000. Only the field the
  // lambda sets can then make a rule match.
  auto view = [](auto set) {
    View v;
    v.target_port = 9;
    set(v);
    return v;
  };
  // Rules are tried in order and the first match wins. For example, "cn ip" uses TCP, so the
  // udp-only not-cn-us rule is passed over and cn-ip takes it. The cases also expect attribute
  // keys to match in any case (":METHOD" against ":method") while the value must fit ^GET$.
  struct {
    const char* what;
    View v;
    std::string tag;
  } cases[] = {
      {"inbound tag", view([](View& v) { v.inbound_tag = "socks-in"; }), "by-inbound"},
      {"other inbound", view([](View& v) { v.inbound_tag = "http-in"; }), kNoMatch},
      {"protocol prefix", view([](View& v) { v.protocol = "http1"; }), "by-protocol"},
      {"other protocol", view([](View& v) { v.protocol = "tls"; }), kNoMatch},
      {"port in range", view([](View& v) { v.target_port = 1500; }), "by-port"},
      {"single port", view([](View& v) { v.target_port = 3000; }), "by-port"},
      {"port, wrong network", view([](View& v) { v.target_port = 1500; v.network = common::net::Network::UDP; }), kNoMatch},
      {"source port", view([](View& v) { v.source_port = 7; }), "by-source-port"},
      {"user plain", view([](View& v) { v.user = "a@b.c"; }), "by-user"},
      {"user regexp", view([](View& v) { v.user = "vip-1"; }), "by-user"},
      {"other user", view([](View& v) { v.user = "x@b.c"; }), kNoMatch},
      {"attributes", view([](View& v) { v.attributes = {{":METHOD", "GET"}}; }), "by-attrs"},
      {"other attributes", view([](View& v) { v.attributes = {{":method", "POST"}}; }), kNoMatch},
      {"source ip", view([](View& v) { v.source_ips = {ParseAddress("192.0.2.9")}; }), "by-source-ip"},
      {"outside cn and us", view([](View& v) { v.target_ips = {ParseAddress("9.9.9.9")}; v.network = common::net::Network::UDP; }), "not-cn-us"},
      {"inside us", view([](View& v) { v.target_ips = {ParseAddress("8.8.8.8")}; v.network = common::net::Network::UDP; }), kNoMatch},
      {"cn ip", view([](View& v) { v.target_ips = {ParseAddress("1.2.3.4")}; }), "cn-ip"},
      {"cn ip v6", view([](View& v) { v.target_ips = {ParseAddress("2408:8000::1")}; }), "cn-ip"},
      {"geosite attr", view([](View& v) { v.domain = "x.ads.cn-site.com"; }), "cn-ads"},
      {"geosite attr full", view([](View& v) { v.domain = "QQ.com"; }), "cn-ads"},
      {"geosite without attr", view([](View& v) { v.domain = "baidu.com"; }), kNoMatch},
      {"second list", view([](View& v) { v.domain = "a.adserver.test"; }), "sites"},
      {"keyword any case", view([](View& v) { v.domain = "www.taobao.com"; }), "sites"},
      {"dotless text taken literally", view([](View& v) { v.domain = "lo|cal"; }), "sites"},
      {"dotless text is no pattern", view([](View& v) { v.domain = "example.com"; }), kNoMatch},
      {"dotless", view([](View& v) { v.domain = "localhost"; }), "dotless"},
  };
  // Each case gets a fresh pick on the shared router.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pick(*r, c.v), c.tag);
  }
}

// Each document must fail to build. The expected phrase only has to appear somewhere in the error,
// because errors arrive chained with their context.
TEST(Router, ConfigurationErrorsTable) {
  test::GeoAssets assets;
  struct {
    std::string routing;
    std::string error;
  } cases[] = {
      {R"({"rules":[{"outboundTag":"A"}]})", "this rule has no effective fields"},
      {R"({"domainStrategy":"IPIfNotMatch","rules":[]})", "unknown domainStrategy: IPIfNotMatch"},
      {R"({"rules":[{"port":"80"}]})", "neither outboundTag nor balancerTag is specified in routing rule"},
      {R"({"rules":[{"ip":["1.2.3.4/33"],"outboundTag":"A"}]})", "invalid network mask for router: 33"},
      {R"({"rules":[{"ip":["::1/129"],"outboundTag":"A"}]})", "invalid network mask for router: 129"},
      {R"({"rules":[{"ip":["example.com"],"outboundTag":"A"}]})", "unsupported address for router: example.com"},
      {R"({"rules":[{"ip":["geoip:"],"outboundTag":"A"}]})", "empty country name in rule"},
      {R"({"rules":[{"ip":["geoip:xx"],"outboundTag":"A"}]})", "code not found in geoip.dat: XX"},
      {R"({"rules":[{"ip":["ext:geoip.dat:"],"outboundTag":"A"}]})", "empty filename or empty country in rule"},
      {R"({"rules":[{"ip":["ext:a:b:c"],"outboundTag":"A"}]})", "invalid external resource: ext:a:b:c"},
      {R"({"rules":[{"ip":["ext:../geoip.dat:cn"],"outboundTag":"A"}]})", "failed to open file: ../geoip.dat"},
      {R"({"rules":[{"domain":["ext:/etc/geosite.dat:cn"],"outboundTag":"A"}]})", "failed to open file: /etc/geosite.dat"},
      {R"({"rules":[{"domain":["ext:..:cn"],"outboundTag":"A"}]})", "failed to open file: .."},
      {R"({"rules":[{"domain":["geosite:xx"],"outboundTag":"A"}]})", "code not found in geosite.dat: XX"},
      {R"({"rules":[{"domain":["geosite:nope@ads"],"outboundTag":"A"}]})", "failed to load geosite: NOPE"},
      {R"({"rules":[{"domain":[""],"outboundTag":"A"}]})", "empty site"},
      {R"({"rules":[{"domain":["dotless:a.b"],"outboundTag":"A"}]})", "substr in dotless rule should not contain a dot: a.b"},
      {R"({"rules":[{"port":"80","balancerTag":"b"}]})", "balancer b not found"},
      {R"({"balancers":[{"tag":"b","selector":["x"],"strategy":{"type":"fastest"}}]})", "unknown balancing strategy: fastest"},
      {R"({"balancers":[{"selector":["x"]}]})", "empty balancer tag"},
      {R"({"balancers":[{"tag":"b"}]})", "empty selector list"},
      {R"({"balancers":[{"tag":"b","selector":["x"],"strategy":{"type":"leastLoad","settings":{"baselines":[5]}}}]})", "invalid duration: 5"},
      {R"({"rules":[{"port":"80","outboundTag":"A","webhook":{"url":"http://192.0.2.1:80/x"}}]})", "webhook target must be a loopback address or a UNIX socket"},
      {R"({"rules":[{"port":"80","outboundTag":"A","webhook":{"url":"https://127.0.0.1/x"}}]})", "webhook target must be a loopback address or a UNIX socket"},
      {R"({"rules":[{"attrs":{"a":"("},"outboundTag":"A"}]})", "invalid attribute pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routing);
    auto r = MakeRouter(c.routing);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
  }
  // ParseDuration gives nanoseconds. 1h2m300ms is 3600 s + 120 s + 0.3 s = 3720.3 s, which is
  // 3'720'300'000'000 ns.
  EXPECT_EQ(*infra::conf::ParseDuration("1.5s"), 1'500'000'000);
  EXPECT_EQ(*infra::conf::ParseDuration("1h2m300ms"), 3'720'300'000'000);
  EXPECT_EQ(*infra::conf::ParseDuration("10\xc2\xb5s"), 10'000);
  // A bare number has no unit, and "d" is not an accepted unit, so both yield no value.
  EXPECT_FALSE(infra::conf::ParseDuration("5").has_value());
  EXPECT_FALSE(infra::conf::ParseDuration("1d").has_value());
}

// Four balancers over outbounds "direct", "proxy-a" and "proxy-b": two pick through a strategy,
// and two cannot pick at all. Each is reached through the inbound tag of the same name. Strategy
// names are accepted as "leastPing" and as "leastping".
TEST(Router, BalancersTable) {
  auto r = MakeRouter(R"({"rules":[
      {"inboundTag":["rr"],"balancerTag":"rr"},
      {"inboundTag":["lp"],"balancerTag":"lp"},
      {"inboundTag":["lp-nofb"],"balancerTag":"lp-nofb"},
      {"inboundTag":["none"],"balancerTag":"none"}],
    "balancers":[
      {"tag":"rr","selector":["proxy-"],"strategy":{"type":"RoundRobin"}},
      {"tag":"lp","selector":["proxy-"],"strategy":{"type":"leastPing"},"fallbackTag":"direct"},
      {"tag":"lp-nofb","selector":["proxy-"],"strategy":{"type":"leastping"}},
      {"tag":"none","selector":["nothing-"],"fallbackTag":"direct"}]})",
                       nullptr, {"direct", "proxy-a", "proxy-b"});
  ASSERT_TRUE(r.ok()) << r.error().String();
  View rr;
  rr.inbound_tag = "rr";
  // RoundRobin walks the selected tags in selector order and wraps: a, b, a, b.
  EXPECT_EQ(pick(*r, rr), "proxy-a");
  EXPECT_EQ(pick(*r, rr), "proxy-b");
  EXPECT_EQ(pick(*r, rr), "proxy-a");
  EXPECT_EQ(pick(*r, rr), "proxy-b");
  // Without an observatory the health-based strategies pick nothing: the fallback, or an error.
  View lp;
  lp.inbound_tag = "lp";
  EXPECT_EQ(pick(*r, lp), "direct");
  lp.inbound_tag = "lp-nofb";
  EXPECT_EQ(pick(*r, lp), "error: balancing strategy returns empty tag");
  // "none" selects no outbound, so its fallback answers, whatever the strategy.
  lp.inbound_tag = "none";
  EXPECT_EQ(pick(*r, lp), "direct");
}

// A TCP listener on 127.0.0.1 at a port the system picks; its address goes to `addr`.
int ListenLoopback(sockaddr_in& addr) {
  // The zeroed address has port 0, so bind lets the system choose. getsockname then reads the
  // chosen port back into addr for the caller.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(fd, 4);
  return fd;
}

// A loopback listener that answers one HTTP request and keeps what it got.
class OneRequestServer {
 public:
  // The thread accepts one connection and reads until the headers have ended and the full
  // Content-Length body is in. It then answers 204 with an empty body and closes the connection.
  // Without a Content-Length header, it reads until the peer closes.
  OneRequestServer() {
    sockaddr_in a{};
    fd_ = ListenLoopback(a);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (true) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
        auto head = request_.find("\r\n\r\n");
        // Example: with "\r\n\r\n" found at offset 100 and "Content-Length: 20", reading stops
        // once 124 bytes are in. The 16 skipped characters are the length of "Content-Length: ".
        auto cl = request_.find("Content-Length: ");
        if (head != std::string::npos && cl != std::string::npos &&
            request_.size() >= head + 4 + std::stoul(request_.substr(cl + 16)))
          break;
      }
      const char reply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    });
  }
  // Shutting the listening socket makes a thread still blocked in accept fail. The thread then
  // returns at the c < 0 check, and the join cannot hang when no request ever came.
  ~OneRequestServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Joins first, so the request is only read after the thread has finished writing it. The call
  // blocks until the one exchange is over.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// The rule's port 443 matches the View's default target port. Each view field set below should
// show up under its own key in the posted JSON body.
TEST(Router, WebhookPostsTheEventToALoopbackListener) {
  OneRequestServer server;
  auto r = MakeRouter(R"({"rules":[{"port":"443","outboundTag":"A","ruleTag":"web","webhook":{"url":"http://127.0.0.1:)" +
                       std::to_string(server.port()) + R"(/hook","headers":{"X-Token":"t1"}}}]})");
  ASSERT_TRUE(r.ok()) << r.error().String();
  View v;
  v.domain = "example.com";
  v.user = "u@example.com";
  v.inbound_tag = "in";
  v.source_ips = {ParseAddress("127.0.0.1")};
  v.source_port = 5555;
  v.level = 2;
  v.original_target = "tcp:93.184.216.34:443";
  v.inbound_name = "socks";
  EXPECT_EQ(pick(*r, v), "A");
  // Blocks until the server has read the whole post and answered. Close comes only after that.
  std::string request = server.request();
  (*r)->Close();
  EXPECT_EQ(request.rfind("POST /hook HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("X-Token: t1\r\n"), std::string::npos);
  auto body = common::json::parse(request.substr(request.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body.value) << request;
  const auto* out = body.value->find("outboundTag");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->text(), "A");
  EXPECT_EQ(body.value->find("destination")->text(), "example.com:443");
  EXPECT_EQ(body.value->find("source")->text(), "127.0.0.1:5555");
  EXPECT_EQ(body.value->find("email")->text(), "u@example.com");
  // The view leaves route_target empty, and the event carries null for it.
  EXPECT_TRUE(body.value->find("routeTarget")->IsNull());
  EXPECT_EQ(body.value->find("originalTarget")->text(), "tcp:93.184.216.34:443");
  EXPECT_EQ(body.value->find("inboundName")->text(), "socks");
  EXPECT_EQ(common::json::to_string(*body.value->find("level")), "2");
}

// Posts that hang (a listener that never answers) hold their slots: beyond the bound, events
// are dropped, not queued.
TEST(Router, WebhookPostsAreBounded) {
  // This listener is never accepted on, so each post stays open until it times out. The
  // kMaxInFlight + 2 picks fill every slot and leave exactly 2 events to be dropped. The listener
  // is closed only after Close, so the posts hang rather than being refused.
  sockaddr_in a{};
  int silent = ListenLoopback(a);
  auto r = MakeRouter(R"({"rules":[{"port":"443","outboundTag":"A","webhook":{"url":"http://localhost:)" +
                       std::to_string(ntohs(a.sin_port)) + R"(/"}}]})");
  ASSERT_TRUE(r.ok()) << r.error().String();
  test::LogCapture log;
  View v;
  for (int i = 0; i < WebhookNotifier::kMaxInFlight + 2; ++i) EXPECT_EQ(pick(*r, v), "A");
  auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("posts under way, event dropped") != std::string::npos; }),
            2);
  (*r)->Close();  // waits for the hanging posts to time out
  EXPECT_TRUE(log.contains("webhook: POST failed: timed out"));
  close(silent);
}

// The owner of a connection made by this test program is this program.
TEST(Router, ProcessConditionFindsThisProgram) {
  sockaddr_in a{};
  int listener = ListenLoopback(a);
  socklen_t len = sizeof a;
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in local{};
  len = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);

  char exe[4096];
  // readlink adds no terminating NUL, so the path is built from the returned length. One byte is
  // held back in the buffer.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string path(exe, static_cast<size_t>(n));
  std::string folder = path.substr(0, path.rfind('/') + 1);
  std::string name = path.substr(path.rfind('/') + 1);
  // An entry matches as "self/", the bare file name, the name with ".exe", the full path, or the
  // folder with its trailing slash. Other programs and folders do not.
  struct {
    std::string entry;
    bool match;
  } cases[] = {{"self/", true}, {name, true}, {name + ".exe", true}, {path, true}, {folder, true},
               {"curl", false}, {"/usr/bin/curl", false}, {"/usr/bin/", false}};
  View v;
  v.source_ips = {ParseAddress("127.0.0.1")};
  v.source_port = ntohs(local.sin_port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    RoutingRule rule;
    rule.tag = "p";
    rule.process = {c.entry};
    // The rule has only the process field, so the first condition of the built chain is the
    // process check itself.
    auto chan = BuildCondition(rule);
    ASSERT_TRUE(chan.ok());
    EXPECT_EQ(chan->conditions().front()->Apply(v), c.match);
  }
  // Through the router: the look-up runs off the io thread.
  auto r = MakeRouter(R"({"rules":[{"process":["self/"],"outboundTag":"mine"}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pick(*r, v), "mine");
  // Port 1 belongs to no socket of this program, so the look-up finds no owner and no rule
  // matches.
  v.source_port = 1;  // nobody's connection
  EXPECT_EQ(pick(*r, v), kNoMatch);
  close(client);
  close(listener);
}

}  // namespace
}  // namespace vexlo::app::router
