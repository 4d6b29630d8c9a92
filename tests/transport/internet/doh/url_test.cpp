/*
 * Checks SplitUrl, which splits a DoH server URL into scheme, host, port, authority and path,
 * against tables of accepted and refused text.
 */
#include <gtest/gtest.h>

#include "transport/internet/doh/client.h"

namespace vexlo::transport::internet::doh {
namespace {

TEST(DohUrl, SplitsEveryForm) {
  struct Case {
    std::string_view text, scheme, host;
    uint16_t port;
    std::string_view authority, path;
  };
  // The rows set the rules: the scheme is lowercased, a missing port reads as 0, the host loses
  // IPv6 brackets while the authority keeps them and any port, and an absent path becomes "/"
  // while a query stays in it.
  const Case cases[] = {
      {"HTTPS://dns.example/dns-query", "https", "dns.example", 0, "dns.example", "/dns-query"},
      {"h2c://127.0.0.1:8053", "h2c", "127.0.0.1", 8053, "127.0.0.1:8053", "/"},
      {"https://[::1]:443/q?x=1", "https", "::1", 443, "[::1]:443", "/q?x=1"},
      {"https://[2001:db8::1]/", "https", "2001:db8::1", 0, "[2001:db8::1]", "/"},
  };
  for (const auto& c : cases) {
    auto u = SplitUrl(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().String();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
  }
}

TEST(DohUrl, RefusesBrokenText) {
  // Errors are matched by substring; a port above 65535, non-numeric or empty is refused, as is an
  // empty host with or without brackets.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"dns.example/dns-query", "missing scheme in dns.example/dns-query"},
      {"https://dns.example:99999/", "invalid port in https://dns.example:99999/"},
      {"https://dns.example:x/", "invalid port in https://dns.example:x/"},
      {"https://dns.example:/", "invalid port in https://dns.example:/"},
      {"https:///dns-query", "missing host in https:///dns-query"},
      {"https://[]:53/", "missing host in https://[]:53/"},
      {"https://[::1/", "missing ']'"},
  };
  for (const auto& [text, want] : cases) {
    auto u = SplitUrl(text);
    ASSERT_FALSE(u) << text;
    EXPECT_NE(u.error().String().find(want), std::string::npos) << text << ": " << u.error().String();
  }
}

}  // namespace
}  // namespace vexlo::transport::internet::doh
