#pragma once
// Local time text "YYYY-MM-DD hh:mm:ss" (19 characters) in the process's local
// time zone (TZ honoured). Thread-safe.

#include <cstdint>
#include <string>

namespace common {

// The local time text of `unixSeconds`.
std::string FormatLocalTime(int64_t unixSeconds);
// The local time text of now (system clock).
std::string GetCurrentLocalTimeStr();

}  // namespace common
