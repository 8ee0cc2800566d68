#include <stdlib.h>

#include <ctime>
#include <optional>

#include "testing/time_zone.h"

namespace testing_support {
namespace {

bool saved = false;
std::optional<std::string> original;

}  // namespace

bool SetTimeZone(const std::string& tz) {
  if (tz.find(',') != std::string::npos || tz.find('+') != std::string::npos) return false;
  if (!saved) {
    if (const char* old = std::getenv("TZ")) original = old;
    saved = true;
  }
  // The runtime wants an offset after the name: "UTC" alone is "UTC0".
  std::string text = tz.find_first_of("0123456789") == std::string::npos ? tz + "0" : tz;
  _putenv_s("TZ", text.c_str());
  _tzset();
  return true;
}

void RestoreTimeZone() {
  if (!saved) return;
  _putenv_s("TZ", original ? original->c_str() : "");
  _tzset();
}

}  // namespace testing_support
