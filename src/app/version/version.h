#pragma once
// The version check: a document may name the engine versions it runs on.
#include <string>
#include <string_view>

#include "common/result.h"
#include "features/feature.h"

namespace vexlo::app::version {

struct Config {
  static constexpr std::string_view kTypeName = "fenk.app.version.Config";
  std::string core_version;  // the engine's own version
  std::string min_version;
  std::string max_version;
};

// Compares dotted versions component by component as decimal integers, the shorter padded
// with zeros: negative, 0 or positive. A component that is not a decimal integer fails with
// "invalid version component C in TEXT".
Result<int> CompareVersions(std::string_view a, std::string_view b);

// Fails when the engine version lies outside [min, max].
Status Check(const Config& config);

// The feature made from the record; it does nothing once created.
class Version final : public features::Feature {
 public:
  features::FeatureType Type() const override { return features::TypeOf<Version>(); }
  Status Start() override { return {}; }
  Status Close() override { return {}; }
};

Status Register();

}  // namespace vexlo::app::version
