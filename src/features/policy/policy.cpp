/*
 * Derives the default per-connection buffer size from a setting given in MiB, and builds the
 * built-in session policy from it. The default manager changes only level 1.
 */
#include "features/policy/policy.h"

#include <charconv>
#include <limits>
#include <string>

#include "common/platform/env_settings.h"

namespace vexlo::features::policy {

int32_t DefaultBufferSize() {
  constexpr int32_t kDefault = 512 * 1024;
  auto text = common::platform::EnvSetting("fenk.ray.buffer.size");
  if (!text) return kDefault;
  int64_t mib = 0;
  auto r = std::from_chars(text->data(), text->data() + text->size(), mib);
  // Rejects an empty value, a parse failure or trailing text, so "8k" or " 8" gives the 512 KiB
  // default, since from_chars skips no spaces.
  if (text->empty() || r.ec != std::errc() || r.ptr != text->data() + text->size()) {
    // A value too long for 64 bits is still a number: hold it at the largest size.
    if (r.ec == std::errc::result_out_of_range && r.ptr == text->data() + text->size())
      return (*text)[0] == '-' ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    return kDefault;
  }
  if (mib == 0) return -1;
  constexpr int64_t kMiB = 1024 * 1024;
  // The bounds are checked before multiplying, so the product always fits int32. For example, 8
  // gives 8388608, 2047 gives 2146435072, and 2048 or more gives INT32_MAX. On the negative side,
  // -2048 still fits, and anything below is clamped to INT32_MIN.
  if (mib > std::numeric_limits<int32_t>::max() / kMiB) return std::numeric_limits<int32_t>::max();
  if (mib < std::numeric_limits<int32_t>::min() / kMiB) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(mib * kMiB);
}

Session SessionDefault() {
  Session s;
  s.Buffer.PerConnection = DefaultBufferSize();
  return s;
}

Session DefaultManager::ForLevel(uint32_t level) const {
  Session s = SessionDefault();
  // Every other level, 0 included, gets SessionDefault unchanged.
  if (level == 1) s.Timeouts.ConnectionIdle = std::chrono::seconds(600);
  return s;
}

}  // namespace vexlo::features::policy
