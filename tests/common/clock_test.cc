#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;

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
  stop.request_stop();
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
}

TEST(SystemClock, StopTokenInterruptsARealSleep) {
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { EXPECT_FALSE(SystemClock().SleepFor(10s, stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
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
