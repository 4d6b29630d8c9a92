/*
 * Keeps the engine version as three integer parts, and Version joins them with dots as
 * major.minor.patch.
 */
#pragma once
#include <string>

namespace vexlo::core {

inline constexpr int kVersionMajor = 26;
inline constexpr int kVersionMinor = 3;
inline constexpr int kVersionPatch = 27;

// "26.3.27"
inline std::string Version() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." + std::to_string(kVersionPatch);
}

}  // namespace vexlo::core
