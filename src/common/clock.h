#pragma once
// The one source of time and sleeping for every wait of the plugins (one-second
// steps, 5-second ticks, 300-second ages, heartbeat intervals), so that tests
// can run those waits in milliseconds with FakeClock.
//
// A sleeper blocks until its deadline or until one of its stop tokens is
// requested; nothing wakes it in between (no periodic look at the tokens).
// The wake-up of a stop comes from RequestStop below, not from a
// std::stop_callback: a callback whose destructor meets a stop request that
// is still running it waits on a semaphore, and the libstdc++ of the Windows
// cross build (no futex underneath) can lose that semaphore's wake-up, leaving
// the sleeper and every thread that joins it hanging. So a stop request that a
// sleeper may be waiting on goes through RequestStop (or ChangeSignal, which
// uses it); std::stop_source::request_stop alone still stops the sleeper, but
// only at its deadline.
//
// Thread safety: every method of both implementations, and RequestStop, may
// be called from any thread at any time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <thread>

namespace common {

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;
  // Wall-clock time in whole seconds since 1970-01-01 UTC.
  virtual int64_t NowUnix() = 0;
  // Wall-clock time in milliseconds since 1970-01-01 UTC (a clock without
  // sub-second resolution gives whole seconds).
  virtual int64_t NowUnixMs() { return NowUnix() * 1000; }
  // Monotonic time in milliseconds from an arbitrary origin.
  virtual int64_t NowMonotonicMs() = 0;
  // Sleeps for `duration`. Returns true when the time has passed, false when
  // `stop` was requested first (then it returns at once).
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop = {}) {
    return SleepForAny(duration, std::span<const std::stop_token>(&stop, 1));
  }
  // The same with several tokens: false as soon as any of them is requested.
  bool SleepFor(std::chrono::milliseconds duration, std::initializer_list<std::stop_token> stops) {
    return SleepForAny(duration, std::span<const std::stop_token>(stops.begin(), stops.size()));
  }
  virtual bool SleepForAny(std::chrono::milliseconds duration, std::span<const std::stop_token> stops) = 0;

 protected:
  // Wakes every thread sleeping on this clock so that it looks at its tokens
  // again (RequestStop calls it after the request is made).
  virtual void WakeSleepers() = 0;
  // Every clock that exists takes part in RequestStop's wake-up.
  void Enlist();
  void Discharge();

  friend void RequestStop(std::stop_source& source);
};

// Requests the stop and wakes every clock's sleepers, so those that wait on a
// token of `source` return at once.
void RequestStop(std::stop_source& source);
// The same for a thread's own stop source.
void RequestStop(std::jthread& thread);
// RequestStop, then join; nothing when the thread is not joinable.
void StopAndJoin(std::jthread& thread);

// Whether any of `stops` has been requested.
[[nodiscard]] bool AnyStopRequested(std::span<const std::stop_token> stops);

// The production clock: system and steady clocks, real sleeping.
Clock& SystemClock();

// `seconds` as milliseconds, held at the largest (or smallest) value
// milliseconds can take: time-outs from the converter's settings may be any
// 64-bit number, and a plain conversion would overflow.
[[nodiscard]] std::chrono::milliseconds SaturatingSeconds(int64_t seconds);

// A clock whose time moves only when a test advances it. Sleepers block until
// the fake time reaches their deadline (or a stop token of theirs fires).
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t startUnix = 1711029909);  // 2024-03-21 14:05:09 UTC
  ~FakeClock() override;

  int64_t NowUnix() override;
  int64_t NowUnixMs() override;
  int64_t NowMonotonicMs() override;
  bool SleepForAny(std::chrono::milliseconds duration, std::span<const std::stop_token> stops) override;

  // Moves time forward and wakes the sleepers whose deadline has come (the
  // others sleep on).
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

 protected:
  void WakeSleepers() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t nowMs_ = 0;   // guarded by mu_
  int64_t unixMs_ = 0;  // guarded by mu_
  int sleepers_ = 0;    // guarded by mu_
  std::multiset<int64_t> deadlines_;  // of the threads in SleepFor; guarded by mu_
  bool closing_ = false;              // guarded by mu_
};

}  // namespace common
