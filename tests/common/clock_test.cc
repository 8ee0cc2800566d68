#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "common/change_signal.h"

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace common {
namespace {

using namespace std::chrono_literals;

#if defined(__linux__)
long ThisThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// How often the thread `tid` of this process has given up the processor of
// its own accord: each wake-up of a sleeping thread adds one.
long VoluntarySwitches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    constexpr std::string_view kKey = "voluntary_ctxt_switches:";
    if (line.starts_with(kKey)) return std::stol(line.substr(kKey.size()));
  }
  return -1;
}

// A thread in one long stoppable sleep; `Wakeups` counts its wake-ups
// while the test waits.
class Sleeper {
 public:
  Sleeper(Clock& clock, std::chrono::milliseconds duration)
      : thread_([this, &clock, duration](std::stop_token stop) {
          tid_ = ThisThreadId();
          result_ = clock.SleepFor(duration, stop) ? 1 : 0;
        }) {}
  ~Sleeper() { StopAndJoin(thread_); }
  // Waits until the thread has run up to its sleep (its id is known and it
  // has blocked at least once), then returns its switch count.
  long Settled() {
    while (tid_ == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    return VoluntarySwitches(tid_);
  }
  long SwitchesNow() const { return VoluntarySwitches(tid_); }
  std::jthread& Thread() { return thread_; }
  int Result() const { return result_; }  // -1 while asleep

 private:
  std::atomic<long> tid_{0};
  std::atomic<int> result_{-1};
  std::jthread thread_;
};

// A sleeping thread stays asleep: over a second of fake time (stepped by
// the test, a quarter second of real time) it wakes at most once, and then
// it wakes for its deadline or at once for a stop request.
TEST(FakeClock, ASleeperWakesForItsDeadlineOrItsStopOnly) {
  FakeClock clock;
  Sleeper sleeper(clock, 2s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const long before = sleeper.Settled();
  for (int i = 0; i < 100; ++i) {
    clock.Advance(10ms);
    std::this_thread::sleep_for(2500us);
  }
  EXPECT_LE(sleeper.SwitchesNow() - before, 1);
  EXPECT_EQ(sleeper.Result(), -1);
  clock.Advance(1s);
  sleeper.Thread().join();
  EXPECT_EQ(sleeper.Result(), 1);

  Sleeper stopped(clock, 300s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  RequestStop(stopped.Thread());
  stopped.Thread().join();
  EXPECT_EQ(stopped.Result(), 0);
}

// The same on the real clock over one second of real time: no periodic look
// at the stop token, and the stop request still ends the sleep at once.
TEST(SystemClock, ASleeperWakesForItsDeadlineOrItsStopOnly) {
  Sleeper sleeper(SystemClock(), 60s);
  const long before = sleeper.Settled();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(sleeper.SwitchesNow() - before, 1);
  const auto start = std::chrono::steady_clock::now();
  RequestStop(sleeper.Thread());
  sleeper.Thread().join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(sleeper.Result(), 0);
}
#endif

// A sleep on several tokens ends at the first that fires; a change signal's
// token fires at the next Notify only, so a token taken afterwards waits for
// the one after.
TEST(FakeClock, ASleepEndsAtAnyOfItsTokens) {
  FakeClock clock;
  std::stop_source stop;
  ChangeSignal changed;
  const std::stop_token before = changed.Token();
  std::thread t([&] { EXPECT_FALSE(clock.SleepFor(300s, {stop.get_token(), before})); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  changed.Notify();
  t.join();
  EXPECT_FALSE(stop.stop_requested());
  const std::stop_token after = changed.Token();
  EXPECT_FALSE(after.stop_requested());
  changed.Notify();
  EXPECT_TRUE(after.stop_requested());
}

// Time-outs from the settings may be any 64-bit number of milliseconds.
TEST(FakeClock, TheLongestSleepDoesNotEndAtOnce) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread t([&](std::stop_token st) { result = clock.SleepFor(std::chrono::milliseconds::max(), st) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::hours(24 * 365));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, -1);
  StopAndJoin(t);
  EXPECT_EQ(result, 0);
}

TEST(FakeClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.SleepFor(5s));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, StopTokenEndsASleepEarly) {
  FakeClock clock;
  std::stop_source stop;
  std::thread t([&] { EXPECT_FALSE(clock.SleepFor(300s, stop.get_token())); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  RequestStop(stop);
  t.join();
}

TEST(FakeClock, AdvanceUntilDrivesALoopOfOneSecondSteps) {
  FakeClock clock;
  std::atomic<int> steps{0};
  std::jthread loop([&](std::stop_token st) {
    while (clock.SleepFor(1s, st)) ++steps;
  });
  EXPECT_TRUE(clock.AdvanceUntil([&] { return steps >= 300; }, 1s, 400s));
  EXPECT_GE(clock.NowMonotonicMs(), 300'000);
  StopAndJoin(loop);
}

TEST(SystemClock, StopTokenInterruptsARealSleep) {
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { EXPECT_FALSE(SystemClock().SleepFor(10s, stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  RequestStop(stop);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Time-outs come from settings the converter sends, so any 64-bit number.
TEST(SaturatingSeconds, ConvertsAndHoldsAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t seconds;
    std::chrono::milliseconds expected;
  } cases[] = {
      {0, 0ms},
      {5, 5000ms},
      {-5, -5000ms},
      {kMax / 1000, std::chrono::milliseconds(kMax / 1000 * 1000)},
      {kMax / 1000 + 1, std::chrono::milliseconds::max()},
      {kMax, std::chrono::milliseconds::max()},
      {std::numeric_limits<int64_t>::min(), std::chrono::milliseconds::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(SaturatingSeconds(c.seconds), c.expected);
  }
}

}  // namespace
}  // namespace common
