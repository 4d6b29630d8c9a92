/*
 * Tests the geo-data loader and the IP matchers against asset files provided by a fixture. Entries
 * are found by country code in a dat file and decoded into domain or CIDR lists, and files are
 * opened only when the name is plain and the file is regular. Decoded IP lists are combined into
 * one matcher whose single, any and all queries and its filter are checked, including reverse
 * lists and lists whose names collide.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/geodata/geodata.h"
#include "common/geodata/ipset.h"
#include "common/net/address.h"
#include "support/geo_fixture.h"

namespace vexlo::common::geodata {
namespace {

using Bytes = std::vector<uint8_t>;

net::Address ip(const char* text) { return net::ParseAddress(text); }

TEST(GeoData, FindsAndDecodesOneEntry) {
  test::GeoAssets assets;
  Loader loader;
  auto cn = loader.Site("geosite.dat", "CN");
  ASSERT_TRUE(cn.ok()) << cn.error().String();
  EXPECT_EQ((*cn)->country_code, "CN");
  ASSERT_EQ((*cn)->domain.size(), 5u);
  EXPECT_EQ((*cn)->domain[0].type, Domain::Type::Domain);
  EXPECT_EQ((*cn)->domain[0].value, "baidu.com");
  EXPECT_EQ((*cn)->domain[2].type, Domain::Type::Full);
  ASSERT_EQ((*cn)->domain[2].attribute.size(), 2u);
  EXPECT_EQ((*cn)->domain[2].attribute[1].key, "mobile");
  EXPECT_EQ((*cn)->domain[2].attribute[1].int_value, 2);
  EXPECT_EQ((*cn)->domain[3].type, Domain::Type::Plain);
  EXPECT_EQ((*cn)->domain[4].type, Domain::Type::Regex);
  EXPECT_EQ((*loader.Site("geosite.dat", "CATEGORY-ADS"))->domain.at(0).value, "adserver.test");

  auto us = loader.IP("geoip.dat", "US");
  ASSERT_TRUE(us.ok());
  ASSERT_EQ((*us)->cidr.size(), 1u);
  EXPECT_EQ((*us)->cidr[0], (CIDR{{8, 8, 8, 0}, 24}));

  // The error text must name both the file and the missing code.
  EXPECT_EQ(loader.Site("geosite.dat", "XX").error().String().find("code not found in geosite.dat: XX") != std::string::npos,
            true);
  // Codes are compared as written: the caller upper-cases them.
  EXPECT_FALSE(loader.IP("geoip.dat", "cn").ok());
}

// Malformed files fail the lookup; a record never reaches past the end of the file.
TEST(GeoData, MalformedFilesFail) {
  const std::string code = "CN";
  struct {
    const char* what;
    Bytes data;
    const char* error;
  } cases[] = {
      {"length beyond the end", {0x0a, 0x20, 0x0a, 0x02, 'C', 'N'}, "longer than the rest"},
      {"huge length", {0x0a, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x0a, 0x02, 'C', 'N'}, "longer than the rest"},
      {"length varint too long", {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, "varint overflow"},
      {"truncated length", {0x0a, 0x80}, "code not found"},
      {"other code only", {0x0a, 0x04, 0x0a, 0x02, 'U', 'S'}, "code not found"},
      {"empty", {}, "code not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A length field that runs past the buffer is reported as such, while a buffer that just ends
    // early or lacks the code reports that the code is not found.
    auto r = FindEntry(c.data, code, "x.dat");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
  }
  // The first entry carries code US and is skipped; the second carries CN and a trailing field
  // that decodes as reverse_match.
  Bytes good = {0x0a, 0x04, 0x0a, 0x02, 'U', 'S', 0x0a, 0x06, 0x0a, 0x02, 'C', 'N', 0x18, 0x01};
  auto entry = FindEntry(good, code, "x.dat");
  ASSERT_TRUE(entry.ok());
  // FindEntry returns only the matched entry's bytes, which DecodeGeoIP parses on their own.
  auto decoded = DecodeGeoIP(*entry);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->reverse_match);
  // A nested list whose length runs past its parent is refused.
  Bytes nested = {0x0a, 0x02, 'C', 'N', 0x12, 0x09, 0x0a, 0x04, 1, 2, 3, 4};
  EXPECT_FALSE(DecodeGeoIP(nested).ok());
  EXPECT_FALSE(DecodeGeoSite(nested).ok());
}

// Only plain names inside the asset folder are opened: no path, link, device or FIFO.
TEST(GeoData, OnlyPlainRegularFilesInTheAssetFolder) {
  test::GeoAssets assets;
  // A symlink to a real asset and a FIFO sit in the folder under plain names, so only the
  // file-type check can refuse them.
  ASSERT_EQ(symlink((assets / "geoip.dat").c_str(), (assets / "link.dat").c_str()), 0);
  ASSERT_EQ(mkfifo((assets / "fifo.dat").c_str(), 0600), 0);
  for (const char* name : {"../geoip.dat", "/etc/passwd", "sub/geoip.dat", "..", ".", "", "link.dat", "fifo.dat",
                           "null\n.dat", "a\\b"}) {
    SCOPED_TRACE(name);
    auto r = LoadFile(name, "CN");
    ASSERT_FALSE(r.ok());
    // Every refusal carries the same open-failure prefix, whether the name was a path, empty, a
    // control character or the wrong file type.
    EXPECT_EQ(r.error().Message().rfind("failed to open file: ", 0), 0u) << r.error().String();
  }
  EXPECT_TRUE(LoadFile("geoip.dat", "CN").ok());
}

// The loader returns a const shared entry, so a copy is changed; the file is set because shared
// sets are keyed on file and code.
std::shared_ptr<const GeoIP> named(Loader& loader, const char* code, bool reverse) {
  auto g = *loader.IP("geoip.dat", code);
  auto copy = std::make_shared<GeoIP>(*g);
  copy->reverse_match = reverse;
  copy->file = "geoip.dat";
  return copy;
}

TEST(GeoData, IPMatchersTable) {
  test::GeoAssets assets;
  Loader loader;
  auto inline_list = std::make_shared<GeoIP>();
  // Fifteen zero bytes plus the byte appended below make a 16-byte IPv6 address.
  inline_list->cidr = {CIDR{{10, 0, 0, 0}, 8}, CIDR{Bytes(15, 0), 128}, CIDR{{1, 2, 3, 4}, 33}};
  inline_list->cidr[1].ip.push_back(1);  // ::1/128

  auto not_cn_us = BuildOptimizedGeoIPMatcher({named(loader, "CN", true), named(loader, "US", true)});
  auto cn_or_inline = BuildOptimizedGeoIPMatcher({inline_list, named(loader, "CN", false)});
  ASSERT_TRUE(not_cn_us.ok());
  ASSERT_TRUE(cn_or_inline.ok());
  struct {
    GeoIPMatcher* m;
    const char* ip;
    bool match;
  } cases[] = {
      {not_cn_us->get(), "1.2.200.1", false},      {not_cn_us->get(), "8.8.8.8", false},
      {not_cn_us->get(), "9.9.9.9", true},         {not_cn_us->get(), "2408:8000::1", false},
      {not_cn_us->get(), "2001:db8::1", true},     {not_cn_us->get(), "::ffff:8.8.8.9", false},
      {cn_or_inline->get(), "10.200.0.1", true},   {cn_or_inline->get(), "::1", true},
      {cn_or_inline->get(), "1.2.3.4", true},      {cn_or_inline->get(), "1.3.0.0", false},
      {cn_or_inline->get(), "2408:8fff::1", true}, {cn_or_inline->get(), "2408:9000::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(c.m->Match(ip(c.ip)), c.match);
  }
  std::vector<net::Address> mixed{ip("8.8.8.1"), ip("8.8.8.2"), ip("9.9.9.9")};
  // AnyMatch needs one matching address and Matches needs all of them; both are false for an empty
  // list.
  EXPECT_TRUE((*not_cn_us)->AnyMatch(mixed));
  EXPECT_FALSE((*not_cn_us)->Matches(mixed));
  EXPECT_FALSE((*not_cn_us)->AnyMatch({ip("8.8.8.1"), ip("8.8.8.200")}));
  EXPECT_FALSE((*not_cn_us)->AnyMatch({}));
  EXPECT_FALSE((*not_cn_us)->Matches({}));
  std::vector<net::Address> in, out;
  (*not_cn_us)->FilterIPs(mixed, in, out);
  EXPECT_EQ(in, std::vector<net::Address>{ip("9.9.9.9")});
  EXPECT_EQ(out.size(), 2u);

  // An empty config list and a null entry are both errors, each with its own message.
  EXPECT_EQ(BuildOptimizedGeoIPMatcher({}).error().Message(), "no geoip configs provided");
  EXPECT_EQ(BuildOptimizedGeoIPMatcher({nullptr}).error().Message(), "geoip entry is nil");
}

// Named lists share a set only when they come from the same (file, code) pairs: "a_b"/"c" and
// "a"/"b_c" have the same joined name but are different lists.
TEST(GeoData, SharedSetsAreKeyedByFileAndCode) {
  auto list = [](const char* file, const char* code, uint8_t first) {
    auto g = std::make_shared<GeoIP>();
    g->file = file;
    g->country_code = code;
    g->cidr = {CIDR{{first, 0, 0, 0}, 8}};
    return g;
  };
  // Both lists use code A_B_C from different files, so each matcher must hold only its own range:
  // 11 for the first, 12 for the second.
  auto one = BuildOptimizedGeoIPMatcher({list("a_b", "A_B_C", 11)});
  auto two = BuildOptimizedGeoIPMatcher({list("a", "A_B_C", 12)});
  EXPECT_TRUE((*one)->Match(ip("11.0.0.1")));
  EXPECT_FALSE((*one)->Match(ip("12.0.0.1")));
  EXPECT_TRUE((*two)->Match(ip("12.0.0.1")));
  EXPECT_FALSE((*two)->Match(ip("11.0.0.1")));
}

}  // namespace
}  // namespace vexlo::common::geodata
