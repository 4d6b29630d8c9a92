// Routing micro-benchmarks over a large generated geo site list and a country-sized IP list
// (scripts/gen_geo_fixture.py writes them; scripts/bench.sh runs it and points
// FENK_LOCATION_ASSET at the folder): domain look-ups per second in the router's matcher
// group, IP look-ups per second, and the memory of the loaded and built site list.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "common/geodata/geodata.h"
#include "common/geodata/ipset.h"
#include "common/strmatcher/mph_matcher.h"

using namespace vexlo;
namespace geo = common::geodata;
namespace sm = common::strmatcher;

namespace {

// Reads /proc/self/statm, whose second field is the resident page count, and multiplies it by the
// page size; if the file can't be read, both fields stay 0 and it returns 0.
size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Plain site entries become substring patterns; a value outside the four listed kinds falls
// through to Full.
sm::Type TypeOf(geo::Domain::Type t) {
  switch (t) {
    case geo::Domain::Type::Plain: return sm::Type::Substr;
    case geo::Domain::Type::Regex: return sm::Type::Regex;
    case geo::Domain::Type::Domain: return sm::Type::Domain;
    case geo::Domain::Type::Full: return sm::Type::Full;
  }
  return sm::Type::Full;
}

struct Sites {
  sm::MphMatcherGroup all;      // the whole list
  sm::MphMatcherGroup hashed;   // its full and domain entries only
  std::vector<std::string> queries;
  size_t entries = 0;
  size_t rss_of_all = 0;
};

// Builds everything once on the first call; the static pointer is never freed, so the groups and
// queries live until the process exits.
const Sites& sites() {
  static Sites* s = [] {
    auto* out = new Sites;
    // The inner scope destroys the loader and its list before the second reading, so rss_of_all
    // counts only what stays resident after Build.
    size_t before = RssBytes();
    {
      geo::Loader loader;
      auto big = loader.Site("geosite.dat", "BIG");
      // A missing file or list code prints the loader's error and ends the run.
      if (!big) {
        std::fprintf(stderr, "routing_bench: %s (run scripts/bench.sh)\n", big.error().String().c_str());
        std::exit(1);
      }
      out->entries = (*big)->domain.size();
      for (const auto& d : (*big)->domain) (void)out->all.AddPattern(d.value, TypeOf(d.type));
      out->all.Build();
    }
    out->rss_of_all = RssBytes() - before;
    geo::Loader loader;
    // A fresh loader reads the list again and keeps only Domain and Full entries, so this group
    // holds no substring or regex patterns.
    for (const auto& d : (*loader.Site("geosite.dat", "BIG"))->domain)
      if (d.type == geo::Domain::Type::Domain || d.type == geo::Domain::Type::Full)
        (void)out->hashed.AddPattern(d.value, TypeOf(d.type));
    out->hashed.Build();
    // The queries come from the NAMES list of the same file.
    for (const auto& d : (*loader.Site("geosite.dat", "NAMES"))->domain) out->queries.push_back(d.value);
    return out;
  }();
  return *s;
}

// Walks the queries in order and wraps to the first; hit_ratio is matches per look-up, so
// 1,000,000 iterations with 250,000 hits gives 0.25.
void RunDomains(benchmark::State& state, const sm::MphMatcherGroup& g) {
  const auto& q = sites().queries;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += g.Match(q[i]);
    if (++i == q.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  // kIsRate divides the iteration count by elapsed time, giving look-ups per second.
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_DomainLookupFullAndDomain(benchmark::State& state) { RunDomains(state, sites().hashed); }
void BM_DomainLookupWholeList(benchmark::State& state) {
  RunDomains(state, sites().all);
  state.counters["entries"] = static_cast<double>(sites().entries);
  // Byte counts become MiB by dividing by 1 << 20, which is 1,048,576.
  state.counters["rss_MiB"] = static_cast<double>(sites().rss_of_all) / (1 << 20);
  state.counters["tables_MiB"] = static_cast<double>(sites().all.MemoryUsage()) / (1 << 20);
}

void BM_IPLookup(benchmark::State& state) {
  // Built once on first use; a failed load exits without a message.
  static auto matcher = [] {
    geo::Loader loader;
    auto big = loader.IP("geoip.dat", "BIG");
    if (!big) std::exit(1);
    auto g = std::make_shared<geo::GeoIP>(**big);
    g->file = "geoip.dat";
    return std::move(*geo::BuildOptimizedGeoIPMatcher({g}));
  }();
  // The fixed seed gives the same 4096 addresses on every run.
  std::mt19937 rng(7);
  std::vector<std::vector<common::net::Address>> ips(4096);
  for (auto& one : ips) {
    uint32_t v = rng();
    // Most significant byte first.
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    one.push_back(*common::net::IPAddress(b));
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += matcher->AnyMatch(ips[i]);
    // Masking with 4095 wraps the index because 4096 is a power of two.
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DomainLookupFullAndDomain);
BENCHMARK(BM_DomainLookupWholeList);
BENCHMARK(BM_IPLookup);
BENCHMARK_MAIN();
