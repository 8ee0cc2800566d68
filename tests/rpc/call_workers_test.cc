// The call workers: a bounded number of threads, a bounded queue behind them,
// and no method that can take every thread from the others.

#include "rpc/call_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rilko {
namespace {

// Tasks that block until Open() (or a safety time-out, so a fault ends the
// test instead of hanging it).
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` tasks are blocked in Wait.
  bool AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ == n; });
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(CallWorkers, ThreadsStayWithinTheCapAndQueuedCallsRunOnceThreadsFree) {
  CallWorkersLimits limits;
  limits.maxThreads = 16;
  std::atomic<int> done{0};
  Gate gate;
  {
    CallWorkers workers(limits);
    const char group = 0;
    for (int i = 0; i < 200; ++i) {
      workers.Submit(&group, 1, [&] {
        gate.Wait();
        ++done;
      });
    }
    // One method holds at most seven eighths of the threads.
    ASSERT_TRUE(gate.AwaitWaiting(14));
    EXPECT_EQ(workers.Threads(), 14);
    EXPECT_EQ(done.load(), 0);
    gate.Open();
  }  // the destructor waits for every queued call
  EXPECT_EQ(done.load(), 200);
}

TEST(CallWorkers, AnotherMethodGetsAThreadWhileOneHoldsItsShare) {
  CallWorkersLimits limits;
  limits.maxThreads = 8;
  Gate gate;
  CallWorkers workers(limits);
  const char blocked = 0;
  const char releaser = 0;
  for (int i = 0; i < 50; ++i) workers.Submit(&blocked, 1, [&] { gate.Wait(); });
  ASSERT_TRUE(gate.AwaitWaiting(7));
  // Queued behind 43 blocked calls, yet it runs and ends their wait.
  workers.Submit(&releaser, 1, [&] { gate.Open(); });
}

TEST(CallWorkers, FullQueueMakesTheSubmitterWait) {
  struct Case {
    const char* name;
    size_t maxQueued;
    size_t maxQueuedBytes;
    size_t bytes;  // of each task
  } cases[] = {
      {"by count", 3, size_t{1} << 20, 1},
      {"by bytes", 100, 1000, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallWorkersLimits limits;
    limits.maxThreads = 1;
    limits.maxQueued = c.maxQueued;
    limits.maxQueuedBytes = c.maxQueuedBytes;
    Gate gate;
    CallWorkers workers(limits);
    const char group = 0;
    workers.Submit(&group, c.bytes, [&] { gate.Wait(); });
    ASSERT_TRUE(gate.AwaitWaiting(1));
    // Fill the queue; the submit after that must wait for the gate.
    std::atomic<int> submitted{0};
    std::thread submitter([&] {
      for (int i = 0; i < 10; ++i) {
        workers.Submit(&group, c.bytes, [] {});
        ++submitted;
      }
    });
    const int queueRoom = static_cast<int>(std::min(c.maxQueued, c.maxQueuedBytes / c.bytes));
    while (submitted.load() < queueRoom) std::this_thread::yield();
    // A submit that could get in would have done so long before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(submitted.load(), queueRoom);
    gate.Open();
    submitter.join();
    EXPECT_EQ(submitted.load(), 10);
  }
}

}  // namespace
}  // namespace rilko
