#include "platform/calendar.h"

#include <mutex>

namespace platform {

bool ToLocalTime(std::time_t t, std::tm* out) {
  // The C runtime takes the system's zone (or its own TZ, when set) once.
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { _tzset(); });
  std::tm fields{};
  if (localtime_s(&fields, &t) != 0) return false;
  *out = fields;
  return true;
}

bool ToUtcTime(std::time_t t, std::tm* out) {
  std::tm fields{};
  if (gmtime_s(&fields, &t) != 0) return false;
  *out = fields;
  return true;
}

}  // namespace platform
