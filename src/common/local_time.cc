#include "common/local_time.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace common {

std::string FormatLocalTime(int64_t unixSeconds) {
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
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}"),
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec);
}

std::string GetCurrentLocalTimeStr() { return FormatLocalTime(static_cast<int64_t>(time(nullptr))); }

}  // namespace common
