#pragma once
// Driving a call that waits on the fake clock: the call runs in a thread of
// its own while the test moves the clock. Thread-safe as FakeClock is.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/clock.h"

namespace testing_support {

// Runs `f` in a thread while `clock` moves in 100 ms steps (each with a
// moment of real time), until `f` returns. A run that does not end within 20
// fake minutes fails the test and is ended by `stop` (a plugin's tests stop
// the plugin).
inline void DriveOnClock(common::FakeClock& clock, const std::function<void()>& f,
                         const std::function<void()>& stop) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  if (!clock.AdvanceUntil([&] { return done.load(); }, std::chrono::milliseconds(100),
                          std::chrono::minutes(20))) {
    ADD_FAILURE() << "still running after 20 fake minutes; stopping the plugin";
    stop();
    clock.AdvanceUntil([&] { return done.load(); }, std::chrono::milliseconds(100), std::chrono::hours(1));
  }
  t.join();
}

}  // namespace testing_support
