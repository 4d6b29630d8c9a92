#pragma once
// Points in time as the control channel writes them: RFC 3339 with the local UTC offset ("Z"
// for UTC) and up to nine fraction digits, trailing zeros dropped (no fraction when zero).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vexlo::shell {

using TimePoint = std::chrono::system_clock::time_point;

// The instant `unix_seconds` + `nanos` as seen at `utc_offset_seconds` east of UTC.
std::string FormatRfc3339Nano(int64_t unix_seconds, uint32_t nanos, int32_t utc_offset_seconds);
// `t` in the local time zone; an unset time is the first instant of year 1 in UTC,
// "0001-01-01T00:00:00Z".
std::string FormatLocalTime(const std::optional<TimePoint>& t);

}  // namespace vexlo::shell
