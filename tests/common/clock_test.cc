#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace common
