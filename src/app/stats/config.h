#pragma once
#include <string_view>

namespace vexlo::app::stats {

// Creates the statistics manager; it has no fields.
struct Config {
  static constexpr std::string_view kTypeName = "fenk.app.stats.Config";
};

}  // namespace vexlo::app::stats
