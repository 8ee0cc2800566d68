#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <thread>

namespace common {
namespace {

// Where a sleep notices a stop request by looking at it every few
// milliseconds instead of through a std::stop_callback: a callback that is
// removed while the stop request is running it makes the sleeper wait on a
// semaphore, and the libstdc++ of the Windows cross build (no futex
// underneath) can lose that semaphore's wake-up, leaving the sleeper and
// every thread that joins it hanging. Elsewhere the stop request wakes the
// sleeper at once. The fake clock always looks (its sleepers are woken by
// Advance anyway).
#if defined(_WIN32)
constexpr bool kLookForStops = true;
#else
constexpr bool kLookForStops = false;
#endif
constexpr std::chrono::milliseconds kRealStopPoll{20};
constexpr std::chrono::milliseconds kFakeStopPoll{5};

class RealClock : public Clock {
 public:
  int64_t NowUnix() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t NowUnixMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t NowMonotonicMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(duration);
      return true;
    }
    if constexpr (!kLookForStops) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, duration, [] { return false; });
      return !stop.stop_requested();
    }
    const auto start = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (elapsed >= duration) return true;
      std::this_thread::sleep_for(std::min(duration - elapsed, kRealStopPoll));
    }
    return false;
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

std::chrono::milliseconds SaturatingSeconds(int64_t seconds) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  if (seconds > kLimit) return std::chrono::milliseconds::max();
  if (seconds < -kLimit) return std::chrono::milliseconds::min();
  return std::chrono::seconds(seconds);
}

FakeClock::FakeClock(int64_t startUnix) : unixMs_(startUnix * 1000) {}

FakeClock::~FakeClock() {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  // Sleepers must be gone before the members die.
  while (sleepers_ > 0) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
}

int64_t FakeClock::NowUnix() {
  std::lock_guard lock(mu_);
  return unixMs_ / 1000;
}

int64_t FakeClock::NowUnixMs() {
  std::lock_guard lock(mu_);
  return unixMs_;
}

int64_t FakeClock::NowMonotonicMs() {
  std::lock_guard lock(mu_);
  return nowMs_;
}

bool FakeClock::SleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const int64_t deadline = nowMs_ + duration.count();
  ++sleepers_;
  const auto entry = deadlines_.insert(deadline);
  bool reached = false;
  for (;;) {
    if (nowMs_ >= deadline || closing_) {
      reached = true;
      break;
    }
    if (stop.stop_requested()) break;
    cv_.wait_for(lock, kFakeStopPoll);
  }
  deadlines_.erase(entry);
  --sleepers_;
  return reached && !stop.stop_requested();
}

void FakeClock::Advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  nowMs_ += duration.count();
  unixMs_ += duration.count();
  cv_.notify_all();
}

void FakeClock::SetUnix(int64_t unixSeconds) {
  std::lock_guard lock(mu_);
  unixMs_ = unixSeconds * 1000;
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::distance(deadlines_.upper_bound(nowMs_), deadlines_.end()));
}

bool FakeClock::WaitForSleepers(int count, std::chrono::milliseconds realLimit) {
  auto end = std::chrono::steady_clock::now() + realLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (Sleepers() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Sleepers() >= count;
}

bool FakeClock::AdvanceUntil(const std::function<bool()>& done, std::chrono::milliseconds step,
                             std::chrono::milliseconds fakeLimit) {
  int64_t spent = 0;
  while (!done()) {
    if (spent >= fakeLimit.count()) return false;
    Advance(step);
    spent += step.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace common
