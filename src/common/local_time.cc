#include "common/local_time.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <ctime>

#include "platform/calendar.h"

namespace common {

std::string FormatLocalTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (!platform::ToLocalTime(t, &local)) {
    // Out of the platform's range: fall back to the epoch rather than garbage.
    (void)platform::ToLocalTime(0, &local);
  }
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}"),
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec);
}

std::string GetCurrentLocalTimeStr() { return FormatLocalTime(static_cast<int64_t>(time(nullptr))); }

}  // namespace common
