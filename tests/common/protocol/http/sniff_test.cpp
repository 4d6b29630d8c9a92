#include "common/protocol/http/sniff.h"

#include <gtest/gtest.h>

#include "common/errors/sentinels.h"
#include "support/hex_fixture.h"

namespace vexlo::common::protocol::http {
namespace {

using vexlo::testing::ToBytes;

Result<SniffResult> sniff(std::string_view text, Attributes* attrs = nullptr) {
  auto bytes = ToBytes(text);
  return SniffHTTP(bytes, attrs);
}

enum class Want { domain, no_clue, not_method, other_error };

struct Case {
  const char* name;
  std::string_view payload;
  Want want;
  const char* domain = "";
};

TEST(SniffHTTP, Table) {
  const Case cases[] = {
      {"host with port, mixed case", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\nAccept: */*\r\n\r\n",
       Want::domain, "example.com"},
      {"lower-case method, bare LF", "post /x HTTP/1.1\nhost:a.example\n\n", Want::domain, "a.example"},
      {"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", Want::domain,
       "example.com"},
      {"ipv6 host", "GET / HTTP/1.1\r\nHost: [2001:DB8::1]:443\r\n\r\n", Want::domain, "[2001:db8::1]"},
      {"ipv6 host without port", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", Want::domain, "[::1]"},
      {"ipv4-mapped host", "GET / HTTP/1.1\r\nHost: [::ffff:1.2.3.4]:80\r\n\r\n", Want::domain, "1.2.3.4"},
      {"ipv4 host", "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", Want::domain, "10.0.0.1"},
      {"host line complete, block not yet", "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Ag", Want::domain,
       "example.com"},
      {"two bytes", "GE", Want::no_clue},
      {"shorter than the next method", "POS", Want::no_clue},
      {"eight letters, no method", "abcdefgh", Want::not_method},
      {"tls record", "\x16\x03\x01\x02\x05hello", Want::not_method},
      {"request line only", "GET / HTTP/1.1\r\n", Want::no_clue},
      {"request line cut", "GET / HTT", Want::no_clue},
      // A Host line cut at a segment boundary must not give a truncated domain.
      {"host value cut", "GET / HTTP/1.1\r\nHost: examp", Want::no_clue},
      {"host value without line feed", "GET / HTTP/1.1\r\nHost: example.com", Want::no_clue},
      {"host value before its CR LF", "GET / HTTP/1.1\r\nHost: example.com\r", Want::no_clue},
      {"no host in complete block", "GET / HTTP/1.0\r\nAccept: */*\r\n\r\n", Want::no_clue},
      // Lines after the header block belong to the body.
      {"host-like line in the body", "POST / HTTP/1.1\r\nContent-Length: 19\r\n\r\nHost: evil.example\n",
       Want::no_clue},
      {"too many colons", "GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", Want::other_error},
      {"port out of range", "GET / HTTP/1.1\r\nHost: example.com:99999\r\n\r\n", Want::other_error},
      {"port not numeric", "GET / HTTP/1.1\r\nHost: example.com:http\r\n\r\n", Want::other_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sniff(c.payload);
    switch (c.want) {
      case Want::domain:
        ASSERT_TRUE(r.ok()) << r.error().String();
        EXPECT_EQ(r->Protocol(), "http1");
        EXPECT_EQ(r->Domain(), c.domain);
        break;
      case Want::no_clue:
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().Is(errors::NotEnoughInformation())) << r.error().String();
        break;
      case Want::not_method:
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().Is(NotAnHttpMethod())) << r.error().String();
        EXPECT_EQ(r.error().Message(), "not an HTTP method");
        break;
      case Want::other_error:
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().Is(errors::NotEnoughInformation()));
        EXPECT_FALSE(r.error().Is(NotAnHttpMethod()));
        break;
    }
  }
}

TEST(SniffHTTP, GrowingPayloadFindsWholeHost) {
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: www.example.org\r\nAccept: */*\r\n\r\n";
  for (size_t n = 0; n <= request.size(); ++n) {
    auto r = sniff(std::string_view(request).substr(0, n));
    if (r.ok()) {
      EXPECT_EQ(r->Domain(), "www.example.org") << "prefix of " << n;
      EXPECT_GE(n, request.find("\r\nAccept") + 2);
    }
  }
}

TEST(SniffHTTP, RecordsAttributes) {
  Attributes attrs;
  auto r = sniff("GET / HTTP/1.1\r\nHost: Example.COM:8080\r\nUser-Agent:  curl/8.0 \r\n\r\n", &attrs);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(attrs, (Attributes{{":method", "GET"}, {":path", "/"}, {"host", "Example.COM:8080"},
                               {"user-agent", "curl/8.0"}}));
}

TEST(SniffHTTP, AttributesOnlyIntoAnEmptyMap) {
  Attributes attrs{{"set-by", "inbound"}};
  ASSERT_TRUE(sniff("GET /a HTTP/1.1\r\nHost: x.example\r\n\r\n", &attrs).ok());
  EXPECT_EQ(attrs, (Attributes{{"set-by", "inbound"}}));
}

TEST(SniffHTTP, PartialHeaderBlockRecordsNothingUntilFinal) {
  Attributes attrs;
  // First segment: no Host yet and the block is open; nothing is recorded, so the next
  // call (with the whole request) can still record every field.
  auto r = sniff("GET /p HTTP/1.1\r\nAccept: */*\r\nHo", &attrs);
  EXPECT_TRUE(r.error().Is(errors::NotEnoughInformation()));
  EXPECT_TRUE(attrs.empty());
  ASSERT_TRUE(sniff("GET /p HTTP/1.1\r\nAccept: */*\r\nHost: h.example\r\n\r\n", &attrs).ok());
  EXPECT_EQ(attrs, (Attributes{{":method", "GET"}, {":path", "/p"}, {"accept", "*/*"}, {"host", "h.example"}}));

  // A complete block without Host is final too.
  Attributes without_host;
  EXPECT_FALSE(sniff("GET /q HTTP/1.0\r\nAccept: */*\r\n\r\n", &without_host).ok());
  EXPECT_EQ(without_host, (Attributes{{":method", "GET"}, {":path", "/q"}, {"accept", "*/*"}}));
}

TEST(SniffHTTP, MethodAndPathNeedThreeParts) {
  Attributes attrs;
  ASSERT_TRUE(sniff("GET /a b HTTP/1.1\r\nHost: x.example\r\n\r\n", &attrs).ok());
  EXPECT_EQ(attrs.count(":method"), 0u);
  EXPECT_EQ(attrs.count(":path"), 0u);
}

TEST(ParseHost, Forms) {
  struct {
    std::string_view text;
    const char* host;
    uint16_t port;
  } ok[] = {
      {"example.com", "example.com", 80},
      {"example.com:8080", "example.com", 8080},
      {"example.com:", "example.com", 80},  // empty port: the default, as in a URI authority
      {"[::1]", "[::1]", 80},
      {"[::1]:443", "[::1]", 443},
      {"[2001:0db8:0000::0001]:1", "[2001:db8::1]", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"[::ffff:10.1.2.3]", "10.1.2.3", 80},
      {"[example.com]", "example.com", 80},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    auto r = ParseHost(c.text, 80);
    ASSERT_TRUE(r.ok()) << r.error().String();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  auto empty = ParseHost(std::string_view{}, 80);  // no data pointer at all
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->host, "");
  for (std::string_view bad : {"::1", "[::1", "[::1]x", "[::1]:x", "a:b:c", "host:65536", "host:-1", "ho]st:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHost(bad, 80).ok());
  }
}

}  // namespace
}  // namespace vexlo::common::protocol::http
