#pragma once
// Browser identity for requests the engine makes itself: a User-Agent whose Chrome version
// advances with the calendar, Chrome's client-hint brand list, the header sets a browser
// sends for a navigation ("nav"), a script fetch ("fetch") and a WebSocket ("ws"), and
// random padding text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utils/header_map.h"

namespace vexlo::common::utils {

inline constexpr std::string_view kFirefoxIdentity =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:140.0) Gecko/20100101 Firefox/140.0";

// Processor values whose sum seeds the Chrome version.
struct CpuIdentity {
  uint64_t family = 0;
  uint64_t model = 0;
  uint64_t physical_cores = 0;
  uint64_t logical_cores = 0;
  uint64_t cache_line = 0;
  uint64_t seed() const { return family + model + physical_cores + logical_cores + cache_line; }
};
// Reads them from the running machine (/proc/cpuinfo and sysconf); a value that cannot be
// read is 0.
CpuIdentity ReadCpuIdentity();

// The Chrome major version for a machine seed at time `now`: from version 144 on
// 2026-01-13 00:00 UTC, one version per 25 to 45 days, the steps drawn from a generator
// seeded with `seed`.
int ChromeVersionAt(uint64_t seed, std::chrono::system_clock::time_point now);
// ChromeVersionAt for this machine, computed on first use and fixed for the process.
int ChromeVersion();

// Chrome's client-hint brand list (the Sec-CH-UA value) for `version` and `brand`:
// "chrome" adds "Google Chrome", "edge" adds "Microsoft Edge", anything else only the
// GREASE brand and "Chromium".
std::string BrandList(int version, std::string_view brand);

// Identity texts for one Chrome version.
struct BrowserIdentity {
  int version = 0;
  std::string chrome;         // Chrome User-Agent
  std::string chrome_brands;  // Chrome Sec-CH-UA
  std::string edge;           // Edge User-Agent
  std::string edge_brands;    // Edge Sec-CH-UA

  static BrowserIdentity ForVersion(int version);
};
// The identity for ChromeVersion(), computed once.
const BrowserIdentity& CurrentIdentity();

// Completes a request's headers as a browser would send them for `set` ("nav", "fetch"
// or "ws"; any other name adds the identity headers only). The browser is chosen by the
// "User-Agent" header: absent means chrome; exactly "chrome", "edge", "firefox" or "zorvik"
// picks that one ("zorvik" only removes the header); any other User-Agent leaves the map
// untouched.
void TryDefaultHeadersWith(HeaderMap& headers, std::string_view set,
                           const BrowserIdentity& identity = CurrentIdentity());

// Random text of n * 1.2493702770780857 (truncated) characters from 0-9, A-Z, a-z, drawn
// from a cryptographically secure source. Under HTTP/2's Huffman code it takes about n
// bytes.
std::string H2Base62Pad(size_t n);

}  // namespace vexlo::common::utils
