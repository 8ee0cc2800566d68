#include "common/local_time.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "platform/calendar.h"

namespace common {
namespace {

// Local fields of `unixSeconds`; `converted` (when given) receives the
// instant the fields belong to, which differs only after the fallback.
struct tm LocalTm(int64_t unixSeconds, int64_t* converted = nullptr) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (!platform::ToLocalTime(t, &local)) {
    // Out of the platform's range: fall back to the epoch rather than garbage.
    (void)platform::ToLocalTime(0, &local);
    unixSeconds = 0;
  }
  if (converted != nullptr) *converted = unixSeconds;
  return local;
}

// Seconds east of UTC of the zone that turned `unixSeconds` into `local`:
// the local fields read as if they were UTC, less the instant itself.
long OffsetEastOfUtc(int64_t unixSeconds, const struct tm& local) {
  using namespace std::chrono;
  const sys_days day{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  const int64_t asUtc = static_cast<int64_t>(day.time_since_epoch().count()) * 86400 +
                        local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return static_cast<long>(asUtc - unixSeconds);
}

void Put2(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

LocalTimeText Convert(int64_t unixSeconds) {
  const struct tm local = LocalTm(unixSeconds);
  LocalTimeText text;
  const int year = local.tm_year + 1900;
  if (year < 0 || year > 9999) {
    // Far from any real event: the general formatter, with its sign and width.
    auto r = fmt::format_to_n(text.chars.data(), text.chars.size(),
                              FMT_COMPILE("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}"), year,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec);
    text.size = r.size < text.chars.size() ? r.size : text.chars.size();
    return text;
  }
  char* p = text.chars.data();
  text.size = 19;
  Put2(p, year / 100);
  Put2(p + 2, year % 100);
  p[4] = '-';
  Put2(p + 5, local.tm_mon + 1);
  p[7] = '-';
  Put2(p + 8, local.tm_mday);
  p[10] = ' ';
  Put2(p + 11, local.tm_hour);
  p[13] = ':';
  Put2(p + 14, local.tm_min);
  p[16] = ':';
  Put2(p + 17, local.tm_sec);
  return text;
}

}  // namespace

std::string FormatLocalTime(int64_t unixSeconds) { return Convert(unixSeconds).str(); }

std::string FormatIsoLocalMs(int64_t unixMs) {
  // Floor division, so that instants before 1970 keep their milliseconds positive.
  int64_t seconds = unixMs / 1000;
  int64_t ms = unixMs % 1000;
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  int64_t converted = 0;
  const struct tm local = LocalTm(seconds, &converted);
  const long offset = OffsetEastOfUtc(converted, local);
  const long absOffset = offset < 0 ? -offset : offset;
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}:{:02d}"),
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, ms, offset < 0 ? '-' : '+', absOffset / 3600,
                     absOffset % 3600 / 60);
}

std::string GetCurrentLocalTimeStr() { return FormatLocalTime(static_cast<int64_t>(time(nullptr))); }

LocalTimeText LocalTimeOf(int64_t unixSeconds) {
  struct Last {
    bool valid = false;
    int64_t second = 0;
    LocalTimeText text;
  };
  thread_local Last last;
  if (!last.valid || last.second != unixSeconds) {
    last.text = Convert(unixSeconds);
    last.second = unixSeconds;
    last.valid = true;
  }
  return last.text;
}

}  // namespace common
