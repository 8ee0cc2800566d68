#pragma once
// The threads that run calls which may block. Threads are made on demand, up
// to a cap, each with a small stack, and end after a while without work.
// Calls beyond the cap wait in a queue bounded in length and in bytes; a
// caller that finds the queue full waits in Submit until there is room (the
// connection it reads pauses meanwhile). The calls of one method never hold
// more than seven eighths of the threads while calls of other methods wait, so
// that a call that ends the wait of the others (a Stop behind a crowd of
// blocked Notify calls) still gets a thread.
//
// Thread safety: Submit and Threads may be called from any thread. The
// destructor waits until every queued call has run and every thread has
// ended; it must not race with Submit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace rilko {

struct CallWorkersLimits {
  int maxThreads = 256;                  // threads running or waiting for calls
  size_t maxQueued = 4096;               // calls waiting for a thread
  size_t maxQueuedBytes = size_t{64} << 20;  // their arguments together
  size_t stackBytes = size_t{256} << 10;     // stack of each thread
  std::chrono::milliseconds idleTime{30000};  // a thread without work ends after this
};

class CallWorkers {
 public:
  explicit CallWorkers(CallWorkersLimits limits = {});
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Runs `task` on a worker thread: at once when a thread is idle or can be
  // made, otherwise when one frees. `group` is the same for every call of one
  // method (any stable address); `bytes` is what the task holds, counted
  // against maxQueuedBytes. Waits while the queue is full (a task larger than
  // maxQueuedBytes still gets in once the queue is empty). When no thread can
  // be started and none runs, `task` runs on the calling thread (logged).
  // `task` must not throw; anything it throws is logged and dropped.
  void Submit(const void* group, size_t bytes, std::function<void()> task);

  // Threads alive now, running a call or idle.
  [[nodiscard]] int Threads() const;

 private:
  struct Task {
    const void* group = nullptr;
    size_t bytes = 0;
    std::function<void()> run;
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // REQUIRES: mu_ held. The first queued task that may start now, or kNone.
  [[nodiscard]] size_t NextRunnable() const;
  // REQUIRES: mu_ held. How many queued tasks could start now, each group
  // within its share.
  [[nodiscard]] size_t RunnableCount() const;
  // REQUIRES: mu_ held. Takes queued task `index` and runs it with mu_
  // released.
  void RunQueued(std::unique_lock<std::mutex>& lock, size_t index);
  // REQUIRES: mu_ held. Wakes an idle thread or starts one when a queued task
  // may start.
  void Dispatch(std::unique_lock<std::mutex>& lock);
  // The body of every worker thread.
  void Work();

  // Constant after construction
  const CallWorkersLimits limits_;
  const int groupShare_;  // threads one group may hold

  mutable std::mutex mu_;
  std::condition_variable work_;        // an idle thread is wanted, or stopping_
  std::condition_variable room_;        // the queue shrank
  std::condition_variable drained_;     // queue empty and nothing running
  std::condition_variable threadsEnded_;
  // Guarded by mu_
  std::deque<Task> queue_;
  size_t queuedBytes_ = 0;
  int running_ = 0;
  std::map<const void*, int> runningByGroup_;
  int threads_ = 0;
  int idle_ = 0;      // threads waiting in Work
  int wakeups_ = 0;   // idle threads woken and not yet looking for a task
  int starting_ = 0;  // threads started and not yet looking for a task
  bool stopping_ = false;
};

}  // namespace rilko
