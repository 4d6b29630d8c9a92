// libFuzzer target for the geo data file reader: the input is a whole file. Its entries are
// scanned for a few codes; each entry found, and the whole input, is decoded as a site list
// and as an IP list; decoded site lists are compiled into the router's domain matcher and
// queried.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/geodata/geodata.h"
#include "common/strmatcher/mph_matcher.h"

namespace geo = vexlo::common::geodata;
namespace sm = vexlo::common::strmatcher;

namespace {

void UseSite(const geo::GeoSite& site) {
  sm::MphMatcherGroup g;
  for (const auto& d : site.domain) {
    switch (d.type) {
      case geo::Domain::Type::Plain: (void)g.AddPattern(d.value, sm::Type::Substr); break;
      case geo::Domain::Type::Regex: (void)g.AddPattern(d.value, sm::Type::Regex); break;
      case geo::Domain::Type::Domain: (void)g.AddPattern(d.value, sm::Type::Domain); break;
      case geo::Domain::Type::Full: (void)g.AddPattern(d.value, sm::Type::Full); break;
      default: break;
    }
  }
  g.Build();
  for (std::string_view name : {"example.com", "a.b.example.com", "", ".", "x..y", "localhost"}) (void)g.Match(name);
  for (const auto& d : site.domain) (void)g.Match(d.value);
}

void decode(std::span<const uint8_t> entry) {
  if (auto site = geo::DecodeGeoSite(entry); site.ok() && site->domain.size() < 4096) UseSite(*site);
  (void)geo::DecodeGeoIP(entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  for (std::string_view code : {"CN", "US", "PRIVATE", "A", ""}) {
    auto entry = geo::FindEntry(file, code, "fuzz.dat");
    if (entry.ok()) decode(*entry);
  }
  decode(file);
  return 0;
}
