#pragma once
// Local time texts in the process's local time zone (TZ honoured): the log
// form "YYYY-MM-DD hh:mm:ss" (19 characters) and ISO 8601 with milliseconds and
// the zone's offset. Thread-safe.

#include <cstdint>
#include <string>

namespace common {

// The local time text of `unixSeconds`.
std::string FormatLocalTime(int64_t unixSeconds);
// The local time text of now (system clock).
std::string GetCurrentLocalTimeStr();
// "YYYY-MM-DDThh:mm:ss.mmm+hh:mm" (29 characters; "-hh:mm" west of UTC, "+00:00"
// for UTC itself) of `unixMs` milliseconds since 1970-01-01 UTC, in local time.
std::string FormatIsoLocalMs(int64_t unixMs);

}  // namespace common
