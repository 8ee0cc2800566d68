#include "common/local_time.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace common {
namespace {

struct tm LocalTm(int64_t unixSeconds) {
  // localtime_r need not read TZ itself; make sure the zone is loaded once.
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { tzset(); });
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) {
    // Out of the platform's range: fall back to the epoch rather than garbage.
    t = 0;
    localtime_r(&t, &local);
  }
  return local;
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
  const struct tm local = LocalTm(seconds);
  const long offset = local.tm_gmtoff;  // seconds east of UTC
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
