/*
 * Formats instants as RFC 3339 text without the C library's calendar limits. Seconds are split
 * into whole days and the time of day with floor division, the days become a proleptic Gregorian
 * date, and the optional fraction and the offset are appended.
 */
#include "shell/time_text.h"

#include <cstdio>
#include <ctime>

namespace vexlo::shell {

namespace {

constexpr int64_t kYearOneUnixSeconds = -62135596800;

// Rounds toward negative infinity. FloorDiv(-1, 86400) is -1, not 0, so one second before 1970
// becomes day -1 at second 86399, which is 23:59:59 on 1969-12-31.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Civil date of a count of days since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  // 146097 is the number of days in 400 Gregorian years, so doe, the day within its 400-year era,
  // is always in [0, 146096].
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Years here start in March, so January and February (m <= 2) belong to the next calendar year.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::string FormatRfc3339Nano(int64_t unix_seconds, uint32_t nanos, int32_t utc_offset_seconds) {
  int64_t local = unix_seconds + utc_offset_seconds;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year), month, day,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    int32_t minutes = (utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds) / 60;
    // An offset of -16200 seconds gives 270 minutes and prints "-04:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", utc_offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

std::string FormatLocalTime(const std::optional<TimePoint>& t) {
  if (!t) return FormatRfc3339Nano(kYearOneUnixSeconds, 0, 0);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  auto nanos = static_cast<uint32_t>(ns - secs * 1'000'000'000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  // localtime_r supplies the offset in force at that instant, so daylight saving time is
  // reflected; a local zone of UTC prints "Z".
  localtime_r(&tt, &local);
  return FormatRfc3339Nano(secs, nanos, static_cast<int32_t>(local.tm_gmtoff));
}

}  // namespace vexlo::shell
