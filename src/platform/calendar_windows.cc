#include "platform/calendar.h"

#include <cstdint>
#include <limits>
#include <mutex>

namespace platform {
namespace {

// The C runtime converts only 1970 to 3000; outside that range the fields
// are worked out here from the proleptic Gregorian calendar.
bool FieldsOf(int64_t seconds, std::tm* out) {
  const int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const int64_t inDay = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // from March 1st
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year - 1900 < std::numeric_limits<int>::min() || year - 1900 > std::numeric_limits<int>::max()) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  std::tm fields{};
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = static_cast<int>(month - 1);
  fields.tm_mday = static_cast<int>(day);
  fields.tm_hour = static_cast<int>(inDay / 3600);
  fields.tm_min = static_cast<int>(inDay % 3600 / 60);
  fields.tm_sec = static_cast<int>(inDay % 60);
  fields.tm_yday = kBefore[month - 1] + static_cast<int>(day) - 1 + (leap && month > 2 ? 1 : 0);
  fields.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  fields.tm_isdst = 0;
  *out = fields;
  return true;
}

}  // namespace

bool ToLocalTime(std::time_t t, std::tm* out) {
  // The C runtime takes the system's zone (or its own TZ, when set) once.
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { _tzset(); });
  std::tm fields{};
  if (localtime_s(&fields, &t) == 0) {
    *out = fields;
    return true;
  }
  // Outside the runtime's range: the zone's standard offset, no summer time.
  const long west = _timezone;  // seconds west of UTC, set by _tzset
  const int64_t seconds = static_cast<int64_t>(t);
  if (seconds < std::numeric_limits<int64_t>::min() / 2 || seconds > std::numeric_limits<int64_t>::max() / 2) {
    return false;
  }
  return FieldsOf(seconds - west, out);
}

bool ToUtcTime(std::time_t t, std::tm* out) {
  std::tm fields{};
  if (gmtime_s(&fields, &t) == 0) {
    *out = fields;
    return true;
  }
  return FieldsOf(static_cast<int64_t>(t), out);
}

}  // namespace platform
