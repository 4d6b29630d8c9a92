/*
 * Checks how text and raw bytes become addresses and destinations and how they print back:
 * ParseAddress and its families, IPAddress from raw bytes, the "network:host:port" destination
 * form, host:port splitting and joining, port ranges, conversion to and from sockaddr, and the
 * IPOrDomain record. Most checks are tables whose rows pair an input with the expected family,
 * text or failure, and a failing row is labelled with its input.
 */
#include <gtest/gtest.h>

#include "common/net/destination.h"
#include "common/net/ip_or_domain.h"

using namespace vexlo::common::net;

TEST(Address, ParseTable) {
  struct Case { const char* in; AddressFamily family; const char* str; } cases[] = {
      {"[::1]", AddressFamily::IPv6, "[::1]"},
      {"  example.com  ", AddressFamily::Domain, "example.com"},
      {"::ffff:1.2.3.4", AddressFamily::IPv4, "1.2.3.4"},
      {"10.0.0.1", AddressFamily::IPv4, "10.0.0.1"},
      {"2001:DB8::1", AddressFamily::IPv6, "[2001:db8::1]"},
      {"1.2.3", AddressFamily::Domain, "1.2.3"},          // no short forms
      {"010.1.1.1", AddressFamily::Domain, "010.1.1.1"},  // no octal forms
      {"Example.COM", AddressFamily::Domain, "Example.COM"},
      {"a b", AddressFamily::Domain, "a b"},  // inner blanks stay: starts and ends with letters
  };
  for (auto& c : cases) {
    auto a = ParseAddress(c.in);
    EXPECT_EQ(a.Family(), c.family) << c.in;
    EXPECT_EQ(a.String(), c.str) << c.in;
  }
}

TEST(Address, FromIpBytes) {
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 8, 7, 6};
  EXPECT_EQ(IPAddress(mapped)->String(), "9.8.7.6");
  uint8_t three[3] = {1, 2, 3};
  EXPECT_FALSE(IPAddress(three));
  EXPECT_EQ(ParseAddress("::1"), LocalHostIPv6());
  // Equality looks at the family, so an IP and a domain with the same text differ.
  EXPECT_NE(ParseAddress("1.1.1.1"), DomainAddress("1.1.1.1"));
}

TEST(Destination, TextForms) {
  EXPECT_EQ(TCPDestination(ParseAddress("2001:db8::1"), 443).String(), "tcp:[2001:db8::1]:443");
  EXPECT_EQ(UnixDestination(DomainAddress("/tmp/s")).String(), "unix:/tmp/s");

  auto d = ParseDestination("udp:8.8.8.8:53");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, UDPDestination(IPv4Address(8, 8, 8, 8), 53));
  // With no network prefix and an empty host, the address is AnyIP and the network Unknown.
  d = ParseDestination(":80");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address, AnyIP());
  EXPECT_EQ(d->port, 80);
  EXPECT_EQ(d->network, Network::Unknown);
  d = ParseDestination("unix:/tmp/s");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, UnixDestination(DomainAddress("/tmp/s")));
  d = ParseDestination("tcp:[::1]:8443");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address, LocalHostIPv6());
  // Each of these fails: no port, more colons than an unbracketed host and port allow, and a port
  // above 65535.
  EXPECT_FALSE(ParseDestination("tcp:example.com"));
  EXPECT_FALSE(ParseDestination("tcp:a:b:c"));
  EXPECT_FALSE(ParseDestination("tcp:example.com:99999"));
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string_view text, host, port, joined;  // joined: "" when the text does not split
    bool missing_port = false;
  } cases[] = {
      {"example.com:80", "example.com", "80", "example.com:80"},
      {"[2001:db8::1]:443", "2001:db8::1", "443", "[2001:db8::1]:443"},
      {"1.2.3.4:", "1.2.3.4", "", ""},
      {":53", "", "53", ":53"},
      {"example.com", "", "", "", true},
      {"[::1]", "", "", "", true},
      {"::1", "", "", ""},
      {"[::1", "", "", ""},
      {"[::1]x", "", "", ""},
      {"a:b:c", "", "", ""},
      {"ho]st:80", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bool missing = false;
    auto hp = SplitHostPort(c.text, &missing);
    EXPECT_EQ(missing, c.missing_port);
    // Rows with both host and port empty expect failure; ":53" still succeeds because only its
    // host is empty.
    if (c.host.empty() && c.port.empty()) {
      EXPECT_FALSE(hp);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().String();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    if (!c.joined.empty()) {
      EXPECT_EQ(JoinHostPort(hp->host, *PortFromString(hp->port)), c.joined);
    }
  }
  EXPECT_EQ(JoinHostPort("[::1]", 1), "[::1]:1");  // already in brackets
}

TEST(Port, RangeChecks) {
  EXPECT_EQ(PortFromString("65536").error().String(), "common/net: invalid port range: 65536");
  EXPECT_EQ(*PortFromString("65535"), 65535);
  EXPECT_FALSE(PortFromString("-1"));
  EXPECT_FALSE(PortFromString(""));
  // Ports() expands the ranges without checking them: 1000–1002 gives three ports and 70000 one,
  // four in all.
  PortList list{{{1000, 1002}, {70000, 70000}}};
  EXPECT_EQ(list.Ports().size(), 4u);
  auto mem = PortListFromProto(list);
  ASSERT_FALSE(mem);  // never wraps 70000 to 4464
  EXPECT_EQ(mem.error().Message(), "invalid port range: 70000");
}

TEST(Destination, SockaddrRoundTrip) {
  for (auto d : {TCPDestination(IPv4Address(127, 0, 0, 1), 8080), UDPDestination(LocalHostIPv6(), 53),
                 UnixDestination(DomainAddress("/run/x.sock")),
                 UnixDestination(DomainAddress("@abstract"))}) {
    auto sa = RawNetAddr(d);
    ASSERT_TRUE(sa) << d.String();
    // A sockaddr has no TCP or UDP field, so the original network is passed back in.
    auto back = DestinationFromAddr(sa->get(), sa->len, d.network);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
  // A domain has no sockaddr form for TCP, while unix destinations carry their path or "@" name as
  // domain text.
  EXPECT_FALSE(RawNetAddr(TCPDestination(DomainAddress("example.com"), 80)));
}

TEST(IPOrDomain, RecordRoundTrip) {
  for (auto a : {IPv4Address(1, 2, 3, 4), ParseAddress("2001:db8::2"), DomainAddress("x.test")})
    EXPECT_EQ(*NewIPOrDomain(a).AsAddress(), a);
  EXPECT_FALSE(IPOrDomain{}.AsAddress());
  // The port 70000 does not fit 16 bits, so no destination is made.
  Endpoint e{Network::TCP, IPOrDomain{{}, "x.test"}, 70000};
  EXPECT_FALSE(e.AsDestination());
}
