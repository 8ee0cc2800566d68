#pragma once
// Fixes the process's local time zone for tests that format local times.
//
// Thread safety: none; call from the test's main thread while no other
// thread formats times.

#include <string>

namespace testing_support {

// Makes the POSIX TZ text `tz` ("UTC", "CST-8", "EST5EDT,M3.2.0,M11.1.0")
// the process's zone. False (nothing changed) where the C runtime cannot
// take it: Windows knows no transition rules (","), and its runtime cannot
// show local times before 1970, which the cases west of UTC ("+") convert.
[[nodiscard]] bool SetTimeZone(const std::string& tz);

// Puts back the zone the process had before the first SetTimeZone.
void RestoreTimeZone();

}  // namespace testing_support
