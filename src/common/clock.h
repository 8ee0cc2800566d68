#pragma once
// The one source of time and sleeping for every wait of the plugins (one-second
// steps, 5-second ticks, 300-second ages, heartbeat intervals), so that tests
// can run those waits in milliseconds with FakeClock.
//
// Thread safety: every method of both implementations may be called from any
// thread at any time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in whole seconds since 1970-01-01 UTC.
  virtual int64_t NowUnix() = 0;
  // Wall-clock time in milliseconds since 1970-01-01 UTC (a clock without
  // sub-second resolution gives whole seconds).
  virtual int64_t NowUnixMs() { return NowUnix() * 1000; }
  // Monotonic time in milliseconds from an arbitrary origin.
  virtual int64_t NowMonotonicMs() = 0;
  // Sleeps for `duration`. Returns true when the time has passed, false when
  // `stop` was requested first (then it returns within a few milliseconds
  // of real time).
  virtual bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop = {}) = 0;
};

// The production clock: system and steady clocks, real sleeping.
Clock& SystemClock();

// `seconds` as milliseconds, held at the largest (or smallest) value
// milliseconds can take: time-outs from the converter's settings may be any
// 64-bit number, and a plain conversion would overflow.
[[nodiscard]] std::chrono::milliseconds SaturatingSeconds(int64_t seconds);

// A clock whose time moves only when a test advances it. Sleepers block until
// the fake time reaches their deadline (or their stop token fires).
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t startUnix = 1711029909);  // 2024-03-21 14:05:09 UTC
  ~FakeClock() override;

  int64_t NowUnix() override;
  int64_t NowUnixMs() override;
  int64_t NowMonotonicMs() override;
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop = {}) override;

  // Moves time forward and wakes the sleepers whose deadline has come.
  void Advance(std::chrono::milliseconds duration);
  // Sets the wall-clock seconds without moving monotonic time.
  void SetUnix(int64_t unixSeconds);
  // Number of threads blocked in SleepFor whose deadline is still ahead: a
  // sleeper that an Advance has already released no longer counts, even
  // before it runs again, so "wait for a sleeper, advance" moves one step of
  // the sleeping loop at a time.
  int Sleepers();
  // Waits (in real time, up to `realLimit`) until at least `count` threads sleep.
  bool WaitForSleepers(int count, std::chrono::milliseconds realLimit = std::chrono::seconds(10));
  // Advances in `step`s, giving other threads a moment of real time after each
  // step, until `done` holds or `fakeLimit` of fake time has passed. Returns
  // whether `done` held.
  bool AdvanceUntil(const std::function<bool()>& done, std::chrono::milliseconds step,
                    std::chrono::milliseconds fakeLimit);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t nowMs_ = 0;   // guarded by mu_
  int64_t unixMs_ = 0;  // guarded by mu_
  int sleepers_ = 0;    // guarded by mu_
  std::multiset<int64_t> deadlines_;  // of the threads in SleepFor; guarded by mu_
  bool closing_ = false;
};

}  // namespace common
