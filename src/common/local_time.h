#pragma once
// Local time texts in the process's local time zone (TZ honoured): the log
// form "YYYY-MM-DD hh:mm:ss" (19 characters) and ISO 8601 with milliseconds and
// the zone's offset. Thread-safe.
//
// FormatLocalTime converts every time it is called. LocalTimeOf is for the
// hot paths (notices, forward results: several texts per event, mostly of
// the same second): each thread keeps the text of the last second it
// converted and reuses it while the seconds asked for stay the same. The
// zone is read when a second is converted, so a zone change (tzset) shows
// from the next different second on; the process's zone does not change
// while it forwards.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The local time text of `unixSeconds`.
std::string FormatLocalTime(int64_t unixSeconds);
// The local time text of now (system clock).
std::string GetCurrentLocalTimeStr();
// "YYYY-MM-DDThh:mm:ss.mmm+hh:mm" (29 characters; "-hh:mm" west of UTC, "+00:00"
// for UTC itself) of `unixMs` milliseconds since 1970-01-01 UTC, in local time.
std::string FormatIsoLocalMs(int64_t unixMs);

// One local time text held by value (no allocation): 19 characters, more
// only for a year outside 0 to 9999.
struct LocalTimeText {
  std::array<char, 40> chars{};
  size_t size = 0;
  [[nodiscard]] std::string_view view() const { return {chars.data(), size}; }
  [[nodiscard]] std::string str() const { return std::string(view()); }
};

// The same text as FormatLocalTime(unixSeconds), converted at most once per
// thread for a run of calls with the same second.
[[nodiscard]] LocalTimeText LocalTimeOf(int64_t unixSeconds);

}  // namespace common
