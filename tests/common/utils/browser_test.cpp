/*
 * Tests the browser identity helpers. BrandList and BrowserIdentity::ForVersion build the brand
 * list and agent texts for a version. ChromeVersionAt maps a machine seed and an instant to a
 * version that steps forward with time. TryDefaultHeadersWith fills a HeaderMap for a request kind
 * from a fixed identity. Expected headers are rebuilt by the local helpers identity and
 * SetHeaders. H2Base62Pad is checked for length and symbols.
 */
#include "common/utils/browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

namespace vexlo::common::utils {
namespace {

using namespace std::chrono;
using Entries = std::vector<HeaderMap::Entry>;

TEST(BrandList, Version144) {
  EXPECT_EQ(BrandList(144, "chrome"),
            R"("Not(A:Brand";v="8", "Chromium";v="144", "Google Chrome";v="144")");
  EXPECT_EQ(BrandList(144, "edge"),
            R"("Not(A:Brand";v="8", "Chromium";v="144", "Microsoft Edge";v="144")");
  // The chromium brand yields only two entries, with no separate branded one.
  EXPECT_EQ(BrandList(144, "chromium"), R"("Not(A:Brand";v="8", "Chromium";v="144")");
}

TEST(BrandList, OrdersAndGreaseAcrossVersions) {
  struct {
    int version;
    const char* brand;
    const char* want;
  } cases[] = {
      // Lists real browsers sent for these versions.
      {120, "chrome", R"("Not_A Brand";v="8", "Chromium";v="120", "Google Chrome";v="120")"},
      {124, "chrome", R"("Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99")"},
      {131, "chrome", R"("Google Chrome";v="131", "Chromium";v="131", "Not_A Brand";v="24")"},
      {156, "chromium", R"("Not:A-Brand";v="8", "Chromium";v="156")"},
      // Every order of three: 144 + k uses order k.
      {145, "chrome", R"("Not:A-Brand";v="99", "Google Chrome";v="145", "Chromium";v="145")"},
      {146, "edge", R"("Chromium";v="146", "Not-A.Brand";v="24", "Microsoft Edge";v="146")"},
      {147, "chrome", R"("Google Chrome";v="147", "Not.A/Brand";v="8", "Chromium";v="147")"},
      {148, "chrome", R"("Chromium";v="148", "Google Chrome";v="148", "Not/A)Brand";v="99")"},
      {149, "edge", R"("Microsoft Edge";v="149", "Chromium";v="149", "Not)A;Brand";v="24")"},
      {157, "other", R"("Chromium";v="157", "Not-A.Brand";v="99")"},
  };
  // The grease name, its version and the entry order all change with the version, so each row
  // fixes one version and brand; an unknown brand such as other gives the same two entries as
  // chromium.
  for (const auto& c : cases) EXPECT_EQ(BrandList(c.version, c.brand), c.want) << c.version << " " << c.brand;
}

TEST(BrowserIdentity, Texts) {
  // ForVersion puts the version into both agent texts and fills the brand fields from BrandList;
  // kFirefoxIdentity does not depend on the version.
  auto id = BrowserIdentity::ForVersion(144);
  EXPECT_EQ(id.chrome,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/144.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(id.edge,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/144.0.0.0 "
            "Safari/537.36 Edg/144.0.0.0");
  EXPECT_EQ(id.chrome_brands, BrandList(144, "chrome"));
  EXPECT_EQ(id.edge_brands, BrandList(144, "edge"));
  EXPECT_EQ(kFirefoxIdentity, "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:140.0) Gecko/20100101 Firefox/140.0");
}

// Reference instant: every seed gives 143 at it and 144 from one second after.
constexpr sys_seconds kStart = sys_days{year{2026} / January / 13};

TEST(ChromeVersion, AdvancesWithTheCalendar) {
  for (uint64_t seed = 0; seed < 64; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(ChromeVersionAt(seed, kStart), 143);
    EXPECT_EQ(ChromeVersionAt(seed, kStart + seconds{1}), 144);
    EXPECT_EQ(ChromeVersionAt(seed, kStart + days{25}), 144);  // a step takes at least 25 days
    EXPECT_GE(ChromeVersionAt(seed, kStart + days{45} + seconds{1}), 145);  // and at most 45
    int previous = 143;
    // Weekly samples at noon over 1000 days must never go down.
    for (int d = 0; d < 1000; d += 7) {
      int v = ChromeVersionAt(seed, kStart + days{d} + hours{12});
      EXPECT_GE(v, previous);
      previous = v;
    }
    // Steps of 25 to 45 days mean between 1000/45 = 22 and 1000/25 = 40 steps after 144, so 166 to
    // 184.
    const int after_1000_days = ChromeVersionAt(seed, kStart + days{1000});
    EXPECT_GE(after_1000_days, 144 + 1000 / 45);
    EXPECT_LE(after_1000_days, 144 + 1000 / 25);
    EXPECT_EQ(ChromeVersionAt(seed, kStart + days{500}), ChromeVersionAt(seed, kStart + days{500}));
  }
  // The seed matters: machines differ on some days.
  std::set<int> versions;
  // At day 700, the 64 seeds must not all give the same version.
  for (uint64_t seed = 0; seed < 64; ++seed) versions.insert(ChromeVersionAt(seed, kStart + days{700}));
  EXPECT_GT(versions.size(), 1u);
}

TEST(ChromeVersion, ThisMachine) {
  // The logical count must equal the online processors that sysconf reports, and physical cores
  // never exceed it.
  CpuIdentity cpu = ReadCpuIdentity();
  EXPECT_EQ(cpu.logical_cores, static_cast<uint64_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_LE(cpu.physical_cores, cpu.logical_cores);
#if defined(__x86_64__)
  // x86 Linux lists family, model, cores and cache alignment in /proc/cpuinfo.
  EXPECT_GT(cpu.family, 0u);
  EXPECT_GT(cpu.physical_cores, 0u);
  EXPECT_GT(cpu.cache_line, 0u);
#endif
  EXPECT_EQ(ChromeVersion(), CurrentIdentity().version);
  EXPECT_EQ(ChromeVersion(), ChromeVersion());
  EXPECT_GE(ChromeVersion(), 144);  // the clock is past 2026-01-13
}

// Pinned to 144 so the expected headers do not move with the calendar.
const auto kId = BrowserIdentity::ForVersion(144);
constexpr const char* kChromeAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";
constexpr const char* kFirefoxAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// Expected identity headers. firefox gets only its fixed agent, DNT and its Accept-Language; the
// others also get the client hints, and edge picks the edge agent and brands. The order is the one
// written into an empty map.
Entries identity(const std::string& browser) {
  if (browser == "firefox")
    return {{"User-Agent", std::string(kFirefoxIdentity)}, {"DNT", "1"}, {"Accept-Language", "en-US,en;q=0.5"}};
  bool edge = browser == "edge";
  return {{"Sec-CH-UA", edge ? kId.edge_brands : kId.chrome_brands},
          {"Sec-CH-UA-Mobile", "?0"},
          {"Sec-CH-UA-Platform", "\"Windows\""},
          {"DNT", "1"},
          {"User-Agent", edge ? kId.edge : kId.chrome},
          {"Accept-Language", "en-US,en;q=0.9"}};
}

// Expected headers for each request kind. nav starts with Cache-Control except for firefox, fetch
// differs for firefox only in Priority, ws sets no Priority, and any other kind adds nothing.
Entries SetHeaders(const std::string& browser, const std::string& set) {
  bool firefox = browser == "firefox";
  if (set == "nav") {
    Entries e;
    if (!firefox) e.push_back({"Cache-Control", "max-age=0"});
    Entries rest = {{"Upgrade-Insecure-Requests", "1"}, {"Accept", firefox ? kFirefoxAccept : kChromeAccept},
                    {"Sec-Fetch-Site", "none"},         {"Sec-Fetch-Mode", "navigate"},
                    {"Sec-Fetch-User", "?1"},           {"Sec-Fetch-Dest", "document"},
                    {"Priority", "u=0, i"}};
    e.insert(e.end(), rest.begin(), rest.end());
    return e;
  }
  if (set == "fetch")
    return {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Site", "same-origin"},
            {"Priority", firefox ? "u=4" : "u=1, i"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"},
            {"Accept", "*/*"}};
  if (set == "ws")
    return {{"Sec-Fetch-Mode", "websocket"}, {"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Site", "same-origin"},
            {"Cache-Control", "no-cache"},   {"Pragma", "no-cache"},      {"Accept", "*/*"}};
  return {};
}

// Sorted copies let two lists be compared as sets of entries, whatever their order.
Entries sorted(Entries e) {
  std::sort(e.begin(), e.end());
  return e;
}

TEST(TryDefaultHeadersWith, SetsForEveryBrowser) {
  for (std::string set : {"nav", "fetch", "ws", "other"}) {
    // An empty agent counts as chrome, and the three known names become full identities. zorvik is
    // removed, leaving only Host; curl/8.0 is kept and nothing is added.
    for (std::string agent : {"", "chrome", "edge", "firefox", "zorvik", "curl/8.0"}) {
      SCOPED_TRACE("set " + set + ", agent '" + agent + "'");
      HeaderMap h{{"Host", "example.com"}};
      if (!agent.empty()) h.set("User-Agent", agent);
      TryDefaultHeadersWith(h, set, kId);

      Entries want = {{"Host", "example.com"}};
      if (agent == "zorvik") {
        // Only the User-Agent goes.
      } else if (agent == "curl/8.0") {
        want.push_back({"User-Agent", "curl/8.0"});
      } else {
        std::string browser = agent.empty() ? "chrome" : agent;
        for (auto& e : identity(browser)) want.push_back(e);
        for (auto& e : SetHeaders(browser, set)) want.push_back(e);
      }
      EXPECT_EQ(sorted(h.entries()), sorted(want));
    }
  }
}

TEST(TryDefaultHeadersWith, OrderWithoutUserAgent) {
  HeaderMap h;
  TryDefaultHeadersWith(h, "nav", kId);
  Entries want = identity("chrome");
  for (auto& e : SetHeaders("chrome", "nav")) want.push_back(e);
  // With an empty map the exact order is checked: identity headers first, then the kind's headers.
  EXPECT_EQ(h.entries(), want);
}

TEST(TryDefaultHeadersWith, PresentValues) {
  // "if absent" headers keep what the caller set, whatever the letter case of its name;
  // plain assignments replace the value.
  HeaderMap nav{{"accept", "text/plain"}, {"cache-control", "no-store"}, {"priority", "u=3"},
                {"sec-fetch-mode", "cors"}, {"user-agent", "firefox"}};
  TryDefaultHeadersWith(nav, "nav", kId);
  // Accept and Cache-Control were present and stay; Priority and Sec-Fetch-Mode are overwritten
  // with nav's values.
  EXPECT_EQ(nav.get("Accept"), "text/plain");
  EXPECT_EQ(nav.get("Cache-Control"), "no-store");
  EXPECT_EQ(nav.get("Priority"), "u=0, i");
  EXPECT_EQ(nav.get("Sec-Fetch-Mode"), "navigate");
  // The lower-case user-agent firefox is expanded to the full identity.
  EXPECT_EQ(nav.get("User-Agent"), kFirefoxIdentity);
  // Existing entries keep their place and the caller's spelling of the name.
  EXPECT_EQ(nav.entries()[0].first, "accept");

  HeaderMap fetch{{"Priority", "u=3"}, {"Pragma", "x"}, {"User-Agent", "firefox"}};
  TryDefaultHeadersWith(fetch, "fetch", kId);
  EXPECT_EQ(fetch.get("Priority"), "u=3");
  EXPECT_EQ(fetch.get("Pragma"), "x");
  HeaderMap fetch_ff{{"User-Agent", "firefox"}};
  TryDefaultHeadersWith(fetch_ff, "fetch", kId);
  EXPECT_EQ(fetch_ff.get("Priority"), "u=4");
}

TEST(H2Base62Pad, LengthAndAlphabet) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Each input size maps to a fixed output length, for example 100 to 124 and 4096 to 5117.
  std::map<size_t, size_t> lengths = {{0, 0}, {1, 1}, {4, 4}, {5, 6}, {100, 124}, {1000, 1249}, {4096, 5117}};
  for (auto [n, len] : lengths) EXPECT_EQ(H2Base62Pad(n).size(), len) << n;
  std::map<char, size_t> counts;
  for (int i = 0; i < 100; ++i)
    for (char c : H2Base62Pad(1000)) ++counts[c];
  // 100 strings of 1249 symbols, 124,900 in all, must use every one of the 62 symbols and no
  // other.
  EXPECT_EQ(counts.size(), 62u);
  for (auto [c, k] : counts) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
  // Two calls with the same size give different strings, so the padding is random.
  EXPECT_NE(H2Base62Pad(100), H2Base62Pad(100));
}

}  // namespace
}  // namespace vexlo::common::utils
