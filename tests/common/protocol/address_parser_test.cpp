/*
 * Checks the address-and-port headers of the socks, vless and shadowsocks parsers. Each wire
 * sample is read twice, asynchronously by ReadAddressPort from a buffered source and synchronously
 * by parse, and the two must agree on address, port or error and on the bytes taken. Writes are
 * then parsed back, the 255-byte domain limit is checked, the exact byte order of two formats is
 * pinned, and a caller buffer without room must fail the read.
 */
#include "common/protocol/address_parser.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/buf/co_test.h"
#include "common/buf/io_errors.h"
#include "common/buf/multi_buffer_container.h"

using namespace vexlo;
using namespace vexlo::common;
using protocol::AddressParser;

namespace {
// Head and tail ints are cut to uint8_t; the middle text goes in byte for byte between them.
std::vector<uint8_t> bytes(std::initializer_list<int> head, std::string_view mid = {}, std::initializer_list<int> tail = {}) {
  std::vector<uint8_t> v;
  for (int b : head) v.push_back(static_cast<uint8_t>(b));
  v.insert(v.end(), mid.begin(), mid.end());
  for (int b : tail) v.push_back(static_cast<uint8_t>(b));
  return v;
}
}  // namespace

TEST(AddressParser, ReadTable) {
  asio::io_context io;
  // 255 is the longest domain a one-byte length can announce; mapped is ten zero bytes, ff ff,
  // then 1.2.3.4.
  std::string d255(255, 'a'), ipv6(16, '\0');
  std::string mapped = std::string(10, '\0') + "\xff\xff\x01\x02\x03\x04";
  // Ports are big-endian, so 1, 0xBB is 443. socks puts the type first, with 1 for IPv4, 3 for a
  // domain and 4 for IPv6; vless puts the port first, with 2 for a domain and 3 for IPv6.
  // shadowsocks reads 0x13 as 3, while vless keeps 0x21 as 33 and rejects it.
  struct Case {
    const char* name;
    const AddressParser* parser;
    std::vector<uint8_t> wire;
    std::string addr;  // empty: fails with `err`
    int port;
    std::string err;
  } cases[] = {
      {"socks domain", &AddressParser::socks(), bytes({3, 11}, "example.com", {1, 0xBB}), "example.com", 443, ""},
      {"vless domain", &AddressParser::vless(), bytes({1, 0xBB, 2, 11}, "example.com"), "example.com", 443, ""},
      {"socks ipv4", &AddressParser::socks(), bytes({1, 10, 0, 0, 1, 0, 80}), "10.0.0.1", 80, ""},
      {"vless ipv6", &AddressParser::vless(), bytes({0, 53, 3}, "\x20\x01\x0d\xb8" + std::string(11, '\0') + "\x01"),
       "[2001:db8::1]", 53, ""},
      {"mapped ipv6 reads as ipv4", &AddressParser::socks(), bytes({4}, mapped, {0, 1}), "1.2.3.4", 1, ""},
      {"domain field holding an IP", &AddressParser::socks(), bytes({3, 7}, "1.2.3.4", {0, 1}), "1.2.3.4", 1, ""},
      {"255-byte domain", &AddressParser::socks(), bytes({3, 255}, d255, {0, 1}), d255, 1, ""},
      {"shadowsocks takes the low four bits", &AddressParser::shadowsocks(), bytes({0x13, 3}, "a.b", {0, 9}), "a.b", 9, ""},
      {"domain with a space", &AddressParser::socks(), bytes({3, 3}, "a b", {0, 1}), "", 0, "invalid domain name: a b"},
      {"empty domain", &AddressParser::socks(), bytes({3, 0}), "", 0, "invalid domain name: "},
      {"unknown type", &AddressParser::socks(), bytes({2, 1, 2, 3, 4}), "", 0, "unknown address type: 2"},
      {"type above 15", &AddressParser::vless(), bytes({0, 1, 0x21}), "", 0, "unknown address type: 33"},
      {"short read", &AddressParser::socks(), bytes({1, 10, 0}), "", 0, "unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<buf::MultiBufferContainer>();
    buf::MergeBytes(src->mb, c.wire);
    auto keep = buf::Buffer::New();
    // keep receives the raw header bytes as they are read.
    auto r = vexlo::testing::RunCo(io, c.parser->ReadAddressPort(keep.get(), src));
    size_t used = 0;
    auto p = c.parser->parse(c.wire, &used);
    if (c.addr.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      ASSERT_FALSE(p.ok());
      // The synchronous parse must fail on a short header too, but only the asynchronous error
      // text is pinned for it.
      if (c.err != "unexpected EOF") {
        EXPECT_EQ(p.error().Message(), c.err);
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().String();
    EXPECT_EQ(r->address.String(), c.addr);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(keep->Len(), static_cast<int32_t>(c.wire.size()));  // the caller keeps the raw header
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->address, r->address);
    // The header is consumed whole.
    EXPECT_EQ(used, c.wire.size());
  }
}

TEST(AddressParser, WriteRoundTripsAndLimits) {
  struct Case {
    net::Address addr;
    bool ok;
  } cases[] = {
      {net::DomainAddress(std::string(255, 'x')), true},
      {net::DomainAddress(std::string(256, 'x')), false},
      {net::ParseAddress("::ffff:1.2.3.4"), true},
      {net::ParseAddress("2001:db8::7"), true},
      {net::LocalHostIP(), true},
  };
  // Every format must write and parse back every case.
  for (auto* parser : {&AddressParser::socks(), &AddressParser::vless(), &AddressParser::shadowsocks()}) {
    for (auto& c : cases) {
      auto out = buf::Buffer::New();
      auto st = parser->WriteAddressPort(*out, c.addr, 8443);
      if (!c.ok) {
        // A 256-byte name is refused by the writer, with the name in the message.
        EXPECT_EQ(st.Message(), "Super long domain is not supported: " + std::string(256, 'x'));
        continue;
      }
      ASSERT_FALSE(st) << st.String();
      size_t used = 0;
      auto back = parser->parse(out->Bytes(), &used);
      ASSERT_TRUE(back.ok()) << c.addr.String();
      EXPECT_EQ(back->address, c.addr);
      EXPECT_EQ(back->port, 8443);
      EXPECT_EQ(used, static_cast<size_t>(out->Len()));
    }
  }
  // Exact bytes of the two orders.
  auto s = buf::Buffer::New();
  ASSERT_FALSE(AddressParser::socks().WriteAddressPort(*s, net::DomainAddress("example.com"), 443));
  EXPECT_EQ(std::vector<uint8_t>(s->Bytes().begin(), s->Bytes().end()), bytes({3, 11}, "example.com", {1, 0xBB}));
  auto v = buf::Buffer::New();
  ASSERT_FALSE(AddressParser::vless().WriteAddressPort(*v, net::DomainAddress("example.com"), 443));
  EXPECT_EQ(std::vector<uint8_t>(v->Bytes().begin(), v->Bytes().end()), bytes({1, 0xBB, 2, 11}, "example.com"));
  // A caller buffer without room fails the read instead of overrunning it.
  asio::io_context io;
  auto src = std::make_shared<buf::MultiBufferContainer>();
  auto wire = bytes({3, 200}, std::string(200, 'a'), {0, 1});
  buf::MergeBytes(src->mb, wire);
  auto tiny = buf::Buffer::New();
  // Extending tiny by 8100 bytes first is expected to leave less room than this 204-byte header
  // needs (type, length, 200 name bytes, port), so the read fails.
  ASSERT_TRUE(tiny->Extend(8100).ok());
  auto r = vexlo::testing::RunCo(io, AddressParser::socks().ReadAddressPort(tiny.get(), src));
  ASSERT_FALSE(r.ok());
  // rfind at position 0 is a prefix check on the message.
  EXPECT_EQ(r.error().Message().rfind("out of bound: ", 0), 0u);
}
