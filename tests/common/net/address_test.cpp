#include <gtest/gtest.h>

#include "common/net/destination.h"
#include "common/net/ip_or_domain.h"

using namespace vexlo::net;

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
    auto a = Address::parse(c.in);
    EXPECT_EQ(a.family(), c.family) << c.in;
    EXPECT_EQ(a.str(), c.str) << c.in;
  }
}

TEST(Address, FromIpBytes) {
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 8, 7, 6};
  EXPECT_EQ(Address::from_ip(mapped)->str(), "9.8.7.6");
  uint8_t three[3] = {1, 2, 3};
  EXPECT_FALSE(Address::from_ip(three));
  EXPECT_EQ(Address::parse("::1"), Address::localhost_v6());
  EXPECT_NE(Address::parse("1.1.1.1"), Address::domain("1.1.1.1"));
}

TEST(Destination, TextForms) {
  EXPECT_EQ(Destination::tcp(Address::parse("2001:db8::1"), 443).str(), "tcp:[2001:db8::1]:443");
  EXPECT_EQ(Destination::unix_socket(Address::domain("/tmp/s")).str(), "unix:/tmp/s");

  auto d = parse_destination("udp:8.8.8.8:53");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Destination::udp(Address::ipv4(8, 8, 8, 8), 53));
  d = parse_destination(":80");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address, Address::any());
  EXPECT_EQ(d->port, 80);
  EXPECT_EQ(d->network, Network::Unknown);
  d = parse_destination("unix:/tmp/s");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Destination::unix_socket(Address::domain("/tmp/s")));
  d = parse_destination("tcp:[::1]:8443");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address, Address::localhost_v6());
  EXPECT_FALSE(parse_destination("tcp:example.com"));
  EXPECT_FALSE(parse_destination("tcp:a:b:c"));
  EXPECT_FALSE(parse_destination("tcp:example.com:99999"));
}

TEST(Port, RangeChecks) {
  EXPECT_EQ(port_from_string("65536").error().str(), "common/net: invalid port range: 65536");
  EXPECT_EQ(*port_from_string("65535"), 65535);
  EXPECT_FALSE(port_from_string("-1"));
  EXPECT_FALSE(port_from_string(""));
  PortList list{{{1000, 1002}, {70000, 70000}}};
  EXPECT_EQ(list.ports().size(), 4u);
  auto mem = port_list_from_record(list);
  ASSERT_FALSE(mem);  // never wraps 70000 to 4464
  EXPECT_EQ(mem.error().message(), "invalid port range: 70000");
}

TEST(Destination, SockaddrRoundTrip) {
  for (auto d : {Destination::tcp(Address::ipv4(127, 0, 0, 1), 8080), Destination::udp(Address::localhost_v6(), 53),
                 Destination::unix_socket(Address::domain("/run/x.sock")),
                 Destination::unix_socket(Address::domain("@abstract"))}) {
    auto sa = raw_net_addr(d);
    ASSERT_TRUE(sa) << d.str();
    auto back = destination_from_sockaddr(sa->get(), sa->len, d.network);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
  EXPECT_FALSE(raw_net_addr(Destination::tcp(Address::domain("example.com"), 80)));
}

TEST(IPOrDomain, RecordRoundTrip) {
  for (auto a : {Address::ipv4(1, 2, 3, 4), Address::parse("2001:db8::2"), Address::domain("x.test")})
    EXPECT_EQ(*IPOrDomain::from_address(a).as_address(), a);
  EXPECT_FALSE(IPOrDomain{}.as_address());
  Endpoint e{Network::TCP, IPOrDomain{{}, "x.test"}, 70000};
  EXPECT_FALSE(e.as_destination());
}
