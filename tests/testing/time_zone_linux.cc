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
  if (!saved) {
    if (const char* old = std::getenv("TZ")) original = old;
    saved = true;
  }
  setenv("TZ", tz.c_str(), 1);
  tzset();
  return true;
}

void RestoreTimeZone() {
  if (!saved) return;
  if (original) {
    setenv("TZ", original->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace testing_support
