// The "streamSettings" and "sockopt" objects, the raw TCP settings and its HTTP header.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/utils/browser.h"
#include "infra/conf/transport_internet.h"
#include "support/engine.h"
#include "transport/internet/headers/http/config.h"
#include "transport/internet/headers/noop/noop.h"
#include "transport/internet/memory_stream_config.h"
#include "transport/internet/tcp/config.h"

using namespace vexlo;
using namespace vexlo::infra::conf;
namespace internet = vexlo::transport::internet;
namespace http = vexlo::transport::internet::headers::http;

namespace {

// Fixture that parses a document and builds it as streamSettings; the engine is registered before
// each test.
class StreamSettings : public ::testing::Test {
 protected:
  void SetUp() override { test::RegisterEngine(); }

  Result<BuiltStreamSettings> build(const std::string& text, std::string_view dialer_proxy = "") {
    // doc_ and raw_ are members rather than locals, so they outlive the call to
    // BuildStreamSettings and last until the next build.
    doc_ = std::make_shared<const std::string>(text);
    auto parsed = common::json::parse(*doc_);
    EXPECT_TRUE(parsed.value) << parsed.error.message;
    raw_ = RawJSON{*parsed.value, doc_};
    // dialer_proxy stands for a proxy named in proxySettings. The Sockopt test shows that it alone
    // creates socket settings.
    return BuildStreamSettings(&raw_, dialer_proxy);
  }
  // Returns the whole error chain from String() for substring checks. If the build succeeds
  // instead, it records a failed expectation and returns an empty string.
  std::string ErrorOf(const std::string& text) {
    auto r = build(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().String();
  }
  std::shared_ptr<const std::string> doc_;
  RawJSON raw_;
};

// Returns a copy of the tcp transport's HTTP header record. Both results are function statics, so
// the reference stays valid after return, but each call overwrites the previous copy. A config
// without a tcp header gives a default http::Config.
const http::Config& HeaderOf(const internet::StreamConfig& c) {
  static http::Config none;
  for (const auto& t : c.transport_settings)
    if (t.protocol_name == "tcp") {
      auto tcp = common::serial::GetRecord<internet::tcp::Config>(*t.settings);
      if (tcp && tcp->header_settings) {
        static http::Config out;
        out = *common::serial::GetRecord<http::Config>(*tcp->header_settings);
        return out;
      }
    }
  return none;
}

}  // namespace

// Each network name must map to a protocol name or fail with a message. Names match without regard
// to case ("TCP", "WS", "SplitHTTP"), and raw, xhttp and kcp map to tcp, splithttp and mkcp.
TEST_F(StreamSettings, NetworkNamesAndRemovedTransports) {
  // Captures the log so that the ws and grpc deprecation warnings can be checked after the loop.
  test::LogCapture log;
  struct Case {
    const char* network;
    const char* protocol;  // empty: an error containing `error`
    const char* error;
  } cases[] = {
      {"raw", "tcp", ""},
      {"TCP", "tcp", ""},
      {"xhttp", "splithttp", ""},
      {"SplitHTTP", "splithttp", ""},
      {"WS", "websocket", ""},
      {"mkcp", "mkcp", ""},
      {"kcp", "mkcp", ""},
      {"grpc", "grpc", ""},
      {"h2", "",
       "The feature HTTP transport (without header padding, etc.) has been removed and migrated to XHTTP stream-one H2 "
       "& H3. Please update your config(s) according to release note and documentation."},
      {"quic", "", "The feature QUIC transport (without web service, etc.) has been removed and migrated to XHTTP stream-one H3."},
      {"Carrier-Pigeon", "", "Config: unknown transport protocol: Carrier-Pigeon"},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"network": ")") + c.network + "\"}";
    auto r = build(doc);
    if (*c.protocol) {
      // A transport this build lacks is refused by its name as written.
      if (!r && r.error().String().find("is not supported by this build") != std::string::npos) {
        // tcp must always be built, so a refusal of "raw" or "TCP" fails the test.
        EXPECT_NE(std::string(c.protocol), "tcp");
        EXPECT_NE(r.error().String().find("infra/conf: " + ToLower(c.network) + " is not supported by this build"),
                  std::string::npos)
            << r.error().String();
        continue;
      }
      ASSERT_TRUE(r) << c.network << ": " << r.error().String();
      EXPECT_EQ(r->config->protocol_name, c.protocol) << c.network;
    } else {
      ASSERT_FALSE(r) << c.network;
      EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
    }
  }
  // These warnings go only to the log, and the ws and grpc cases above still had to build.
  EXPECT_TRUE(log.contains("The feature WebSocket transport (with ALPN http/1.1, etc.) is deprecated, not recommended for "
                           "using and might be removed. Please migrate to XHTTP H2 & H3 as soon as possible."));
  EXPECT_TRUE(log.contains("The feature gRPC transport (with unnecessary costs, etc.) is deprecated"));
  EXPECT_TRUE(log.contains("[Warning]"));
}

// Security is matched as a case-insensitive name ("Reality"). REALITY is refused on ws, needs a
// non-empty realitySettings, and "mirt" reports its removal.
TEST_F(StreamSettings, SecurityChecks) {
  EXPECT_NE(ErrorOf(R"({"network": "ws", "security": "Reality", "realitySettings": {}})")
                .find("REALITY only supports RAW, XHTTP and gRPC for now."),
            std::string::npos);
  EXPECT_NE(ErrorOf(R"({"security": "reality"})").find("REALITY: Empty \"realitySettings\"."), std::string::npos);
  EXPECT_NE(ErrorOf(R"({"security": "Tls2"})").find("Unknown security \"Tls2\"."), std::string::npos);
  EXPECT_NE(ErrorOf(R"({"security": "mirt"})")
                .find("The feature Legacy MIRT has been removed and migrated to mirt-dobb-vision with TLS or REALITY."),
            std::string::npos);
  // An empty name, "NONE" and a missing key all mean no security, so both the type and the
  // settings stay empty.
  for (const char* none : {R"({"security": ""})", R"({"security": "NONE"})", "{}"}) {
    auto r = build(none);
    ASSERT_TRUE(r) << none;
    EXPECT_TRUE(r->config->security_type.empty());
    EXPECT_TRUE(r->config->security_settings.empty());
  }
}

// With both rawSettings and tcpSettings present, rawSettings is used: its "none" header wins over
// the http header in tcpSettings, and only one transport entry is made.
TEST_F(StreamSettings, RawSettingsWinAndOtherTransportsAreKept) {
  auto r = build(R"({"network": "raw",
      "rawSettings": {"header": {"type": "none"}, "acceptProxyProtocol": true},
      "tcpSettings": {"header": {"type": "http"}}})");
  ASSERT_TRUE(r) << r.error().String();
  ASSERT_EQ(r->config->transport_settings.size(), 1u);
  auto tcp = common::serial::GetRecord<internet::tcp::Config>(*r->config->transport_settings[0].settings);
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->accept_proxy_protocol);
  EXPECT_EQ(tcp->header_settings->type, internet::headers::noop::ConnectionConfig::kTypeName);

  // No streamSettings at all: raw TCP, no security, no socket options.
  auto plain = internet::ToMemoryStreamConfig(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->protocol_name, "tcp");
  EXPECT_TRUE((*plain)->ProtocolSettingsAs<internet::tcp::Config>());
  EXPECT_FALSE((*plain)->security_settings);
  EXPECT_FALSE((*plain)->socket_settings);

  // Settings of a transport other than the chosen one are kept but not used.
  auto kept = build(R"({"network": "raw", "address": "192.0.2.7", "port": 8443, "rawSettings": {}})");
  ASSERT_TRUE(kept);
  auto mem = internet::ToMemoryStreamConfig(kept->config.get());
  ASSERT_TRUE(mem) << mem.error().String();
  EXPECT_EQ((*mem)->destination->String(), "tcp:192.0.2.7:8443");
}

TEST_F(StreamSettings, Sockopt) {
  // Wraps the given sockopt in a streamSettings document and returns its socket settings, or the
  // build error.
  auto so_of = [&](const std::string& sockopt) -> Result<std::shared_ptr<const internet::SocketConfig>> {
    auto r = build(R"({"sockopt": )" + sockopt + "}");
    if (!r) return r.error();
    return r->config->socket_settings;
  };
  struct TfoCase {
    const char* json;
    int32_t tfo;
  } tfo[] = {{"true", 256}, {"false", -1}, {"5", 5}, {"1e12", 2147483647}, {"-3", -3}, {"7.9", 7}};
  for (const auto& c : tfo) {
    auto so = so_of(std::string(R"({"tcpFastOpen": )") + c.json + "}");
    ASSERT_TRUE(so) << c.json;
    EXPECT_EQ((*so)->tfo, c.tfo) << c.json;
  }
  EXPECT_NE(ErrorOf(R"({"sockopt": {"tcpFastOpen": "yes"}})").find("tcpFastOpen: only boolean and integer value is acceptable"),
            std::string::npos);
  // The cause is wrapped, so the chain must hold both the inner message and the outer "Failed to
  // build sockopt.".
  EXPECT_NE(ErrorOf(R"({"sockopt": {"tcpFastOpen": "yes"}})").find("Failed to build sockopt."), std::string::npos);

  auto so = so_of(R"({"domainStrategy": "ForceIPv6v4", "tproxy": "Redirect", "addressPortStrategy": "SrvPortOnly",
                      "dialerProxy": "next", "tcpKeepAliveIdle": 30, "interface": "eth9", "v6only": true,
                      "customSockopt": [{"system": "linux", "network": "tcp", "level": "6", "opt": "1", "value": "1", "type": "int"}],
                      "happyEyeballs": {"tryDelayMs": 250}})");
  ASSERT_TRUE(so) << so.error().String();
  EXPECT_EQ((*so)->domain_strategy, internet::DomainStrategy::FORCE_IP64);
  EXPECT_EQ((*so)->tproxy, internet::TProxyMode::Redirect);
  EXPECT_EQ((*so)->address_port_strategy, internet::AddressPortStrategy::SrvPortOnly);
  EXPECT_EQ((*so)->dialer_proxy, "next");
  EXPECT_EQ((*so)->tcp_keep_alive_idle, 30);
  EXPECT_EQ((*so)->interface, "eth9");
  EXPECT_TRUE((*so)->v6only);
  ASSERT_EQ((*so)->custom_sockopt.size(), 1u);
  EXPECT_EQ((*so)->custom_sockopt[0].type, "int");
  // Keys missing from "happyEyeballs" take their defaults.
  EXPECT_EQ((*so)->happy_eyeballs.try_delay_ms, 250u);
  EXPECT_EQ((*so)->happy_eyeballs.interleave, 1u);
  EXPECT_EQ((*so)->happy_eyeballs.max_concurrent_try, 4u);
  EXPECT_FALSE((*so)->happy_eyeballs.prioritize_ipv6);

  auto defaults = so_of("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->happy_eyeballs.try_delay_ms, 0u);  // racing stays off
  EXPECT_EQ((*defaults)->tproxy, internet::TProxyMode::Off);
  // An unknown tproxy value does not fail and reads as Off. An unknown domainStrategy or
  // addressPortStrategy, checked below, is an error.
  EXPECT_EQ(so_of(R"({"tproxy": "whatever"})").value()->tproxy, internet::TProxyMode::Off);

  EXPECT_NE(ErrorOf(R"({"sockopt": {"domainStrategy": "UseIPv5"}})").find("unsupported domain strategy: UseIPv5"),
            std::string::npos);
  EXPECT_NE(ErrorOf(R"({"sockopt": {"addressPortStrategy": "MxOnly"}})").find("unsupported address and port strategy: MxOnly"),
            std::string::npos);

  // Without "sockopt" there are no socket options; a dialer proxy from proxySettings makes some.
  auto none = build("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->config->socket_settings);
  // A dialer proxy handed to the builder creates socket settings even without "sockopt", and
  // "front" becomes their dialer_proxy.
  auto chained = build("{}", "front");
  ASSERT_TRUE(chained);
  ASSERT_TRUE(chained->config->socket_settings);
  EXPECT_EQ(chained->config->socket_settings->dialer_proxy, "front");
}

// Header type "HTTP" is accepted in upper case; with no request or response objects, both are
// filled with defaults.
TEST_F(StreamSettings, HttpHeaderDefaults) {
  auto r = build(R"({"rawSettings": {"header": {"type": "HTTP"}}})");
  ASSERT_TRUE(r) << r.error().String();
  const auto& h = HeaderOf(*r->config);
  ASSERT_TRUE(h.request && h.response);
  EXPECT_EQ(h.request->MethodText(), "GET");
  EXPECT_EQ(h.request->VersionText(), "1.1");
  EXPECT_EQ(h.request->uri, std::vector<std::string>{"/"});
  std::vector<std::string> names;
  for (const auto& x : h.request->header) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                             "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Sec-Fetch-Site", "Sec-Fetch-User",
                                             "Accept-Encoding", "Connection", "Pragma"}));
  // The User-Agent comes from the current browser identity's chrome string rather than from fixed
  // text.
  EXPECT_EQ(h.request->header[1].value, std::vector<std::string>{common::utils::CurrentIdentity().chrome});
  // Sec-Fetch-Mode holds three alternative values, not one.
  EXPECT_EQ(h.request->header[5].value, (std::vector<std::string>{"no-cors", "cors", "same-origin"}));
  std::vector<std::string> response_names;
  for (const auto& x : h.response->header) response_names.push_back(x.name);
  EXPECT_EQ(response_names,
            (std::vector<std::string>{"Content-Type", "Transfer-Encoding", "Connection", "Pragma", "Cache-Control"}));
  EXPECT_FALSE(h.response->status);  // reads as 200 OK
  EXPECT_EQ(h.response->StatusCode(), "200");
}

TEST_F(StreamSettings, HttpHeaderOverrides) {
  // Header values may be a single string or an array; both forms are accepted in one map.
  auto r = build(R"({"tcpSettings": {"header": {"type": "http",
      "request": {"method": "POST", "path": ["/a", "/b"], "headers": {"b-header": ["1", "2"], "A-Header": "x"}},
      "response": {"reason": "Fine", "headers": {"Z": "z"}}}}})");
  ASSERT_TRUE(r) << r.error().String();
  const auto& h = HeaderOf(*r->config);
  EXPECT_EQ(h.request->MethodText(), "POST");
  EXPECT_EQ(h.request->uri, (std::vector<std::string>{"/a", "/b"}));
  // A custom list replaces the defaults; names in ascending byte order.
  ASSERT_EQ(h.request->header.size(), 2u);
  EXPECT_EQ(h.request->header[0].name, "A-Header");
  EXPECT_EQ(h.request->header[1].name, "b-header");
  EXPECT_EQ(h.request->header[1].value, (std::vector<std::string>{"1", "2"}));
  // Setting only "reason" still creates a status, whose code stays 200.
  ASSERT_TRUE(h.response->status);
  EXPECT_EQ(h.response->status->code, "200");
  EXPECT_EQ(h.response->status->reason, "Fine");
  ASSERT_EQ(h.response->header.size(), 1u);

  // Each bad header fails inside the RAW builder, so the chain carries both the specific cause and
  // "Failed to build RAW config.". A header object without "type", or with an unknown type, is
  // refused by the generic config loader behind "invalid TCP header config > ".
  struct Bad {
    const char* header;
    const char* error;
  } bad[] = {
      {R"({"request": {}})", "invalid TCP header config > infra/conf: type not found in JSON context"},
      {R"({"type": "tls"})", "invalid TCP header config > infra/conf: unknown config id: tls"},
      {R"({"type": "http", "request": {"headers": {"X": null}}})", "empty HTTP header value: X"},
  };
  for (const auto& b : bad) {
    std::string e = ErrorOf(std::string(R"({"rawSettings": {"header": )") + b.header + "}}");
    EXPECT_NE(e.find(b.error), std::string::npos) << e;
    EXPECT_NE(e.find("Failed to build RAW config."), std::string::npos) << e;
  }
  // A header that could not fit into one 8192-byte buffer is refused, not cut.
  std::string big(9000, 'v');
  EXPECT_NE(ErrorOf(R"({"rawSettings": {"header": {"type": "http", "request": {"headers": {"X": ")" + big + R"("}}}}})")
                .find("does not fit into 8192 bytes"),
            std::string::npos);
}
