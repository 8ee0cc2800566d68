#include "platform/calendar.h"

#include <mutex>

namespace platform {

bool ToLocalTime(std::time_t t, std::tm* out) {
  // localtime_r need not read TZ itself; make sure the zone is loaded once.
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { tzset(); });
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) return false;
  *out = fields;
  return true;
}

bool ToUtcTime(std::time_t t, std::tm* out) {
  std::tm fields{};
  if (gmtime_r(&t, &fields) == nullptr) return false;
  *out = fields;
  return true;
}

}  // namespace platform
