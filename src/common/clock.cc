/*
 * Provides the real and the fake clock, and the process-wide roll of clocks that RequestStop
 * walks. Each clock enlists in the roll when built. RequestStop requests the stop, then, holding
 * the roll's mutex, calls WakeSleepers on every enlisted clock. Each WakeSleepers takes and drops
 * its clock's mutex before notifying, so a sleeper that looked at its tokens under that mutex is
 * already waiting. FakeClock keeps its sleepers' deadlines in a multiset, so Advance notifies only
 * when the earliest one has come.
 */
#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <vector>

namespace common {
namespace {

// The longest single wait of a real sleep: a longer sleep (a time-out of
// years from the settings) wakes once per period to go on waiting, which
// keeps the deadline arithmetic far from overflow.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(1);

// Every clock whose sleepers a stop request wakes.
struct Roll {
  std::mutex mu;
  std::vector<Clock*> clocks;  // guarded by mu
};

Roll& TheRoll() {
  // Never deleted, so the roll stays usable by clocks that enlist or discharge while the program
  // exits.
  static Roll* roll = new Roll();
  return *roll;
}

class RealClock : public Clock {
 public:
  RealClock() { Enlist(); }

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
  bool SleepForAny(std::chrono::milliseconds duration, std::span<const std::stop_token> stops) override {
    using std::chrono::milliseconds;
    // Tokens that can never fire need no condition variable; the sleep then holds no lock and uses
    // sleep_for.
    const bool stoppable = std::any_of(stops.begin(), stops.end(),
                                       [](const std::stop_token& t) { return t.stop_possible(); });
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_, std::defer_lock);
    if (stoppable) lock.lock();
    for (;;) {
      if (AnyStopRequested(stops)) return false;
      const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      if (elapsed >= duration) return true;
      // Each round measures against start, so a 3-hour sleep waits in three slices of at most one
      // hour, looking at the tokens and the elapsed time each round; a spurious wake-up just
      // loops.
      const milliseconds left = std::min(duration - elapsed, kLongestWait);
      if (stoppable) {
        // The stop request's wake-up takes mu_ after the request is made, so
        // it cannot fall between the look at the tokens and this wait.
        cv_.wait_for(lock, left);
      } else {
        std::this_thread::sleep_for(left);
      }
    }
  }

 protected:
  void WakeSleepers() override {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

void Clock::Enlist() {
  Roll& roll = TheRoll();
  std::lock_guard lock(roll.mu);
  roll.clocks.push_back(this);
}

void Clock::Discharge() {
  Roll& roll = TheRoll();
  std::lock_guard lock(roll.mu);
  // Under roll.mu, so once this returns no RequestStop can still be calling WakeSleepers on this
  // clock.
  std::erase(roll.clocks, this);
}

void RequestStop(std::stop_source& source) {
  source.request_stop();
  Roll& roll = TheRoll();
  std::lock_guard lock(roll.mu);
  for (Clock* clock : roll.clocks) clock->WakeSleepers();
}

void RequestStop(std::jthread& thread) {
  std::stop_source source = thread.get_stop_source();
  RequestStop(source);
}

void StopAndJoin(std::jthread& thread) {
  if (!thread.joinable()) return;
  RequestStop(thread);
  thread.join();
}

bool AnyStopRequested(std::span<const std::stop_token> stops) {
  return std::any_of(stops.begin(), stops.end(), [](const std::stop_token& t) { return t.stop_requested(); });
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

std::chrono::milliseconds SaturatingSeconds(int64_t seconds) {
  // kLimit is 9223372036854775 seconds, the most whose milliseconds fit in int64; one second more
  // returns milliseconds::max().
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  if (seconds > kLimit) return std::chrono::milliseconds::max();
  if (seconds < -kLimit) return std::chrono::milliseconds::min();
  return std::chrono::seconds(seconds);
}

// Monotonic time starts at 0, while wall time starts at startUnix seconds.
FakeClock::FakeClock(int64_t startUnix) : unixMs_(startUnix * 1000) { Enlist(); }

FakeClock::~FakeClock() {
  // Discharged first, so no RequestStop reaches this clock while it dies; closing_ then releases
  // every sleeper, and the loop polls until each has left SleepForAny.
  Discharge();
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

bool FakeClock::SleepForAny(std::chrono::milliseconds duration, std::span<const std::stop_token> stops) {
  std::unique_lock lock(mu_);
  // A deadline past int64 max, such as one from milliseconds::max(), is held at the max instead of
  // overflowing the sum.
  const int64_t room = std::numeric_limits<int64_t>::max() - nowMs_;
  const int64_t deadline = duration.count() > room ? std::numeric_limits<int64_t>::max()
                                                   : nowMs_ + duration.count();
  ++sleepers_;
  // Keeping the iterator lets the erase remove this sleeper's own entry, not another sleeper's
  // equal deadline.
  const auto entry = deadlines_.insert(deadline);
  bool reached = false;
  for (;;) {
    if (nowMs_ >= deadline || closing_) {
      reached = true;
      break;
    }
    if (AnyStopRequested(stops)) break;
    cv_.wait(lock);
  }
  deadlines_.erase(entry);
  --sleepers_;
  // A reached deadline or closing_ gives true unless some token has fired by now; a stop seen
  // inside the loop gives false.
  return reached && !AnyStopRequested(stops);
}

void FakeClock::WakeSleepers() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void FakeClock::Advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  nowMs_ += duration.count();
  unixMs_ += duration.count();
  // Only the earliest deadline is checked: if it has not come, none has, and no sleeper is woken.
  if (!deadlines_.empty() && *deadlines_.begin() <= nowMs_) cv_.notify_all();
}

void FakeClock::SetUnix(int64_t unixSeconds) {
  std::lock_guard lock(mu_);
  unixMs_ = unixSeconds * 1000;
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  // upper_bound counts deadlines strictly after now: at 5000 with deadlines {5000, 6000}, only one
  // still counts as sleeping.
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
    // spent is checked before each step: with step 100 and limit 250 it advances three times (300
    // ms) before returning false.
    if (spent >= fakeLimit.count()) return false;
    Advance(step);
    spent += step.count();
    // Real time for the woken threads to run before done() is asked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace common
