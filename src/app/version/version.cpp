/*
 * Compares dotted version strings and checks the engine's own version against a document's
 * optional minimum and maximum. Register installs a creator that runs Check first. A document
 * whose bounds exclude the running version therefore fails when the engine is built; otherwise the
 * creator yields an inert Version feature.
 */
#include "app/version/version.h"

#include <charconv>
#include <vector>

#include "common/registry.h"

namespace vexlo::app::version {

namespace {

constexpr std::string_view kPackage = "app/version";

// Splits at every dot and keeps empty pieces: "1.2." gives "1", "2" and "", and the empty piece
// then fails in Component.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

Result<uint64_t> Component(std::string_view c, std::string_view text) {
  uint64_t v = 0;
  auto r = std::from_chars(c.data(), c.data() + c.size(), v);
  // from_chars into uint64_t accepts digits only, so signs, spaces, trailing text and values past
  // 64 bits are rejected.
  if (c.empty() || r.ec != std::errc() || r.ptr != c.data() + c.size())
    return Error::New(kPackage, "invalid version component " + std::string(c) + " in " + std::string(text));
  return v;
}

}  // namespace

Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto pa = Split(a), pb = Split(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing components count as 0, so "1.2" equals "1.2.0". "1.10" is greater than "1.9" because
    // 10 > 9.
    auto x = Component(i < pa.size() ? pa[i] : "0", a);
    if (!x) return x.error();
    auto y = Component(i < pb.size() ? pb[i] : "0", b);
    if (!y) return y.error();
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

Status Check(const Config& config) {
  if (!config.min_version.empty()) {
    // An empty bound is skipped. An unparsable bound or core version fails the check.
    auto c = CompareVersions(config.min_version, config.core_version);
    if (!c) return c.error();
    if (*c > 0) return Error::New(kPackage, "this config must be run on version " + config.min_version + " or higher");
  }
  if (!config.max_version.empty()) {
    auto c = CompareVersions(config.max_version, config.core_version);
    if (!c) return c.error();
    if (*c < 0) return Error::New(kPackage, "this config should be run on version " + config.max_version + " or lower");
  }
  return {};
}

Status Register() {
  return common::RegisterConfig<Config>([](const common::ValueContext&, Config& config) -> Result<std::shared_ptr<common::Object>> {
    if (auto err = Check(config)) return err;
    return std::shared_ptr<common::Object>(std::make_shared<Version>());
  });
}

}  // namespace vexlo::app::version
