/*
 * Runs submitted tasks on detached worker threads, with one mutex guarding the queue, the
 * per-group running counts and the thread counters. Submit queues a task and calls Dispatch, which
 * wakes an idle thread or starts a new one only when more queued tasks could start than threads
 * are already on their way to them. Each thread loops in Work, takes the first task NextRunnable
 * allows and runs it through RunQueued with the lock released. The destructor first waits for the
 * queue to drain and then sets stopping_ and waits for the threads to end.
 */
#include "rpc/call_workers.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "common/applog.h"
#include "platform/thread.h"

namespace rilko {
namespace {

void Guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    applog::Error("rpc call failed: {}", e.what());
  } catch (...) {
    applog::Error("rpc call failed");
  }
}

}  // namespace

CallWorkers::CallWorkers(CallWorkersLimits limits)
    : limits_(limits), groupShare_(std::max(1, limits.maxThreads - limits.maxThreads / 8)) {}

CallWorkers::~CallWorkers() {
  std::unique_lock<std::mutex> lock(mu_);
  // Draining comes first, so threads still take the queued tasks; stopping_ then only makes idle
  // threads leave.
  drained_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  stopping_ = true;
  work_.notify_all();
  threadsEnded_.wait(lock, [this] { return threads_ == 0; });
}

int CallWorkers::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

void CallWorkers::Submit(const void* group, size_t bytes, std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  // An empty queue admits any task whatever its size, so one oversized task cannot wait forever.
  room_.wait(lock, [&] {
    return queue_.empty() ||
           (queue_.size() < limits_.maxQueued && queuedBytes_ + bytes <= limits_.maxQueuedBytes);
  });
  queue_.push_back(Task{group, bytes, std::move(task)});
  queuedBytes_ += bytes;
  Dispatch(lock);
}

size_t CallWorkers::RunnableCount() const {
  std::map<const void*, int> starting;
  size_t count = 0;
  for (const Task& task : queue_) {
    auto it = runningByGroup_.find(task.group);
    const int running = it == runningByGroup_.end() ? 0 : it->second;
    // Counts the tasks that would start within their group's share: with groupShare_ - 1 already
    // running, three queued tasks of that group count as one.
    if (running + starting[task.group] < groupShare_) {
      ++starting[task.group];
      ++count;
    }
  }
  return count;
}

size_t CallWorkers::NextRunnable() const {
  for (size_t i = 0; i < queue_.size(); ++i) {
    auto it = runningByGroup_.find(queue_[i].group);
    if (it == runningByGroup_.end() || it->second < groupShare_) return i;
  }
  return kNone;
}

void CallWorkers::Dispatch(std::unique_lock<std::mutex>& lock) {
  // Threads woken or started already take runnable calls first; a call that
  // is not runnable now is taken by the thread whose call ends.
  if (RunnableCount() <= static_cast<size_t>(wakeups_ + starting_)) return;
  if (idle_ > wakeups_) {
    ++wakeups_;
    work_.notify_one();
    return;
  }
  if (threads_ >= limits_.maxThreads) return;  // the next thread to free takes it
  ++threads_;
  ++starting_;
  std::string error;
  // starting_ makes the next Dispatch count this thread as already taking a runnable task; a
  // failed start undoes both counters.
  if (platform::StartDetachedThread(limits_.stackBytes, [this] { Work(); }, &error)) return;
  --threads_;
  --starting_;
  applog::Error("rpc: cannot start a call thread: {}", error);
  if (threads_ > 0) return;  // a running thread takes it when it frees
  // Nothing else will ever run it: the caller does, and reads on afterwards.
  RunQueued(lock, NextRunnable());
  // The destructor may be waiting on drained_, and this path has no worker to notify it.
  if (queue_.empty() && running_ == 0) drained_.notify_all();
}

void CallWorkers::RunQueued(std::unique_lock<std::mutex>& lock, size_t index) {
  // The queue shrank, so Submit callers waiting on room_ are woken before the task runs.
  Task task = std::move(queue_[index]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
  queuedBytes_ -= task.bytes;
  ++running_;
  ++runningByGroup_[task.group];
  room_.notify_all();
  lock.unlock();
  Guarded(task.run);
  task.run = nullptr;  // its captures go before the lock is taken again
  lock.lock();
  --running_;
  auto it = runningByGroup_.find(task.group);
  // Erasing at zero keeps the map to groups that have tasks running now.
  if (--it->second == 0) runningByGroup_.erase(it);
}

void CallWorkers::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  // This thread now looks for tasks itself, so it no longer counts as one on its way.
  --starting_;
  for (;;) {
    size_t next = NextRunnable();
    if (next != kNone) {
      RunQueued(lock, next);
      if (queue_.empty() && running_ == 0) drained_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    // The predicate reads wakeups_, so a notify given before this thread waits is not lost; a
    // timeout with no wakeup ends the thread.
    bool woken = work_.wait_for(lock, limits_.idleTime, [this] { return wakeups_ > 0 || stopping_; });
    --idle_;
    if (!woken) break;  // idle for idleTime
    // A wait can also end because of stopping_ with no wakeup pending, so the counter is only
    // lowered when above zero.
    if (wakeups_ > 0) --wakeups_;
  }
  --threads_;
  threadsEnded_.notify_all();
}

}  // namespace rilko
