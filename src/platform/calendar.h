#pragma once
// Calendar fields of a point in time, in the process's local time zone or
// in UTC, through the C runtime. The local zone is the system's (on Linux TZ
// overrides it; it is read once, at the first call).
//
// Thread safety: thread-safe.

#include <ctime>

namespace platform {

// Local calendar fields of `t`. False (and `out` untouched) when `t` cannot
// be represented. Where the C runtime converts a narrower range (Windows:
// 1970 to 3000), the fields outside it are worked out here, in the zone's
// standard time.
[[nodiscard]] bool ToLocalTime(std::time_t t, std::tm* out);

// UTC calendar fields of `t`; false as above.
[[nodiscard]] bool ToUtcTime(std::time_t t, std::tm* out);

}  // namespace platform
