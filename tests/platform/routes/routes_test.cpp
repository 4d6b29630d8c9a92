// Reading the default route from Windows `route print` and Linux `ip route` output, the
// Windows command lines of the tunnel, and the SOCKS5 client's wire forms.
#include <gtest/gtest.h>

#include "platform/linux/tun2socks/socks5.h"
#include "platform/network_setup.h"

namespace vexlo::platform {
namespace {

// A captured `route print -4 0.0.0.0` table; the rows below it vary per case.
const std::string kHead =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 15 5d 01 02 03 ......Hyper-V Virtual Ethernet Adapter\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
const std::string kPersistent =
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  Network Address          Netmask  Gateway Address  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.9.1       5\r\n"
    "===========================================================================\r\n";

// Each case places rows between the fixed header and the persistent block. The result is the
// lowest-metric usable row, with its gateway and interface address, or the not-found error.
TEST(DefaultRoute, WindowsRouteTable) {
  struct Case {
    const char* what;
    std::string rows;
    std::string gateway;  // empty: no route found
    std::string if_addr;
    int metric;
  } cases[] = {
      {"one route", "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n", "192.168.1.1",
       "192.168.1.20", 25},
      {"lower metric wins",
       "          0.0.0.0          0.0.0.0      10.0.0.1    10.0.0.5     35\r\n"
       "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n",
       "192.168.1.1", "192.168.1.20", 25},
      {"first on a tie",
       "          0.0.0.0          0.0.0.0      10.0.0.1    10.0.0.5     25\r\n"
       "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n",
       "10.0.0.1", "10.0.0.5", 25},
      {"only the tunnel's own route", "          0.0.0.0          0.0.0.0      198.18.0.1    198.18.0.2      1\r\n", "",
       "", 0},
      {"tunnel interface", "          0.0.0.0          0.0.0.0      10.1.1.1    198.18.0.2      1\r\n", "", "", 0},
      {"on-link skipped",
       "          0.0.0.0          0.0.0.0         On-link    192.168.1.20     5\r\n"
       "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     50\r\n",
       "192.168.1.1", "192.168.1.20", 50},
      {"metric at the bound never chosen", "          0.0.0.0          0.0.0.0      10.0.0.1    10.0.0.5  1073741824\r\n",
       "", "", 0},
      {"metric just below the bound", "          0.0.0.0          0.0.0.0      10.0.0.1    10.0.0.5  1073741823\r\n",
       "10.0.0.1", "10.0.0.5", 1073741823},
      {"not an address", "          0.0.0.0          0.0.0.0      gw    10.0.0.5     5\r\n", "", "", 0},
      {"IPv6 gateway parses", "\t0.0.0.0\t0.0.0.0\tfe80::1\t10.0.0.5\t7\n", "fe80::1", "10.0.0.5", 7},
      {"trailing text", "          0.0.0.0          0.0.0.0      10.0.0.1    10.0.0.5     5 x\r\n", "", "", 0},
      {"vertical tab is no white space", "          0.0.0.0          0.0.0.0      10.0.0.1    10.0.0.5     5\v\r\n", "",
       "", 0},
      {"no routes at all", "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseDefaultRoute(kHead + c.rows + kPersistent);
    if (c.gateway.empty()) {
      ASSERT_FALSE(r) << c.what;
      // Every rejection, whatever the rows held, gives this one fixed not-found message.
      EXPECT_EQ(r.error().String(), "маршрут по умолчанию не найден") << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->gateway, c.gateway) << c.what;
    EXPECT_EQ(r->if_addr, c.if_addr) << c.what;
    EXPECT_EQ(r->metric, c.metric) << c.what;
  }
}

// Among "default" lines with a "via" gateway, the lowest metric wins, a line without a metric
// counts as 0, and the earlier line wins a tie. Lines without "via" are passed over, and so are
// the VexloVPN lines whether or not they name 198.18.0.1.
TEST(DefaultRoute, IpRouteOutput) {
  struct Case {
    const char* what;
    const char* text;
    const char* gateway;  // empty: none
    const char* dev;
  } cases[] = {
      {"several, lowest metric", "default via 10.0.0.1 dev wlan0 proto dhcp metric 600\n"
                                 "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.5 metric 100\n",
       "192.168.1.1", "eth0"},
      {"no metric is 0", "default via 10.0.0.1 dev wlan0 metric 600\ndefault via 192.0.2.1 dev eth0\n", "192.0.2.1",
       "eth0"},
      {"first on a tie", "default via 10.0.0.1 dev a metric 5\ndefault via 10.0.0.2 dev b metric 5\n", "10.0.0.1", "a"},
      {"through the adapter or its gateway", "default via 198.18.0.1 dev VexloVPN\ndefault dev VexloVPN scope link\n",
       "", ""},
      {"without a gateway", "default dev wg0 scope link\ndefault via 10.9.0.1 dev eth1 metric 9\n", "10.9.0.1", "eth1"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseIpDefaultRoute(c.text);
    // An empty expected gateway marks the cases that must find nothing.
    if (!*c.gateway) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().String(), "маршрут по умолчанию не найден");
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->gateway, c.gateway) << c.what;
    // For this format if_addr carries the device name, not an address.
    EXPECT_EQ(r->if_addr, c.dev) << c.what;
  }
}

TEST(WindowsCommands, AsTheControllerRunsThem) {
  using V = std::vector<std::string>;
  namespace w = windows_commands;
  EXPECT_EQ(w::RoutePrint(), (V{"route", "print", "-4", "0.0.0.0"}));
  EXPECT_EQ(w::RouteAddBypass("203.0.113.7", "192.168.1.1"),
            (V{"route", "add", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"}));
  EXPECT_EQ(w::RouteDelete("203.0.113.7"), (V{"route", "delete", "203.0.113.7"}));
  EXPECT_EQ(w::ShowInterfaces(), (V{"netsh", "interface", "ipv4", "show", "interfaces"}));
  EXPECT_EQ(w::FlushDns(), (V{"ipconfig", "/flushdns"}));
  EXPECT_EQ(w::ConfigureAdapter(8500),
            (std::vector<V>{
                {"netsh", "interface", "ipv4", "set", "address", "name=VexloVPN", "source=static", "addr=198.18.0.2",
                 "mask=255.255.255.0", "gateway=198.18.0.1", "gwmetric=1"},
                {"netsh", "interface", "ipv4", "set", "interface", "VexloVPN", "metric=1", "mtu=8500"},
                {"netsh", "interface", "ipv4", "set", "dnsservers", "name=VexloVPN", "source=static", "address=1.1.1.1",
                 "validate=no"},
                {"netsh", "interface", "ipv4", "add", "dnsservers", "name=VexloVPN", "address=8.8.8.8", "index=2",
                 "validate=no"},
                {"netsh", "interface", "ipv6", "set", "interface", "VexloVPN", "routerdiscovery=disabled"},
                {"ipconfig", "/flushdns"},
            }));
}

TEST(Socks5Wire, RequestsRepliesAndRelayHeaders) {
  using tun2socks::IpPort;
  IpPort v4{false, {203, 0, 113, 7}, 443};
  IpPort v6{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53};
  uint8_t buf[tun2socks::kMaxRequest];
  // The encoders write into a kMaxRequest-sized buffer and return the number of bytes used.
  size_t n = tun2socks::EncodeRequest(1, v4, buf);
  // Version 5, command 1, reserved 0 and address type 1 come first, then the four IPv4 bytes. Port
  // 443 follows big-endian as 1, 187, since 1 × 256 + 187 = 443.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), (std::vector<uint8_t>{5, 1, 0, 1, 203, 0, 113, 7, 1, 187}));
  n = tun2socks::EncodeUdpHeader(v6, buf);
  // 2 reserved bytes, 1 fragment byte and 1 type byte (4 for IPv6), then 16 address bytes and 2
  // port bytes: 22 in all. The parsed data_offset points just past them.
  ASSERT_EQ(n, 22u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0, 0, 0, 4}));
  auto h = tun2socks::ParseUdpHeader({buf, n});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->from, v6);
  EXPECT_EQ(h->data_offset, 22u);

  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    uint8_t status;
  } replies[] = {
      {{5, 0, 0, 1, 127, 0, 0, 1, 0x2a, 0x38}, true, 0},
      {{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, true, 5},
      {{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, true, 0},
      {{5, 0, 0, 3, 1, 'a', 0, 80}, false, 0},   // a domain is not expected
      {{4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, false, 0},  // not SOCKS5
      {{5, 0, 0, 1, 0, 0}, false, 0},              // short
  };
  // The status byte is kept even when it is not 0, so a refusal with status 5 still parses. IPv4
  // and IPv6 bound addresses are accepted, but a domain type, a version other than 5 and a reply
  // cut short are not.
  for (const auto& r : replies) {
    auto p = tun2socks::ParseReply(r.bytes);
    ASSERT_EQ(p.has_value(), r.ok) << r.bytes.size();
    if (p) {
      EXPECT_EQ(p->status, r.status);
    }
  }
  // Relay headers that are refused: fragments, domains, truncation.
  for (const auto& bad : std::vector<std::vector<uint8_t>>{
           {0, 0, 1, 1, 1, 2, 3, 4, 0, 53}, {0, 0, 0, 3, 1, 'a', 0, 53}, {0, 0, 0, 1, 1, 2}, {0, 0, 0}})
    EXPECT_FALSE(tun2socks::ParseUdpHeader(bad));
}

}  // namespace
}  // namespace vexlo::platform
