#include "common/local_time.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace common {

namespace {

struct tm LocalTm(int64_t unixSeconds) {
  // localtime_r need not read TZ itself; make sure the zone is loaded once.
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { tzset(); });
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) {
    // Out of the platform's range: fall back to the epoch rather than garbage.
    t = 0;
    localtime_r(&t, &local);
  }
  return local;
}

}  // namespace

std::string FormatLocalTime(int64_t unixSeconds) {
  const struct tm local = LocalTm(unixSeconds);
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}"),
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec);
}

std::string FormatIsoLocalMs(int64_t unixMs) {
  // Floor division, so that instants before 1970 keep their milliseconds positive.
  int64_t seconds = unixMs / 1000;
  int64_t ms = unixMs % 1000;
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  const struct tm local = LocalTm(seconds);
  const long offset = local.tm_gmtoff;  // seconds east of UTC
  const long absOffset = offset < 0 ? -offset : offset;
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}:{:02d}"),
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, ms, offset < 0 ? '-' : '+', absOffset / 3600,
                     absOffset % 3600 / 60);
}

std::string GetCurrentLocalTimeStr() { return FormatLocalTime(static_cast<int64_t>(time(nullptr))); }

}  // namespace common
