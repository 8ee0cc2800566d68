#pragma once
// A small wait counter: tasks add one when they start and take one when they
// leave; Wait blocks until the count is zero.
//
// Thread safety: every method may be called from any thread.

#include <condition_variable>
#include <mutex>

namespace plugin {

class WaitGroup {
 public:
  void Add(int delta = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += delta;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  // Returns at once when the count is already zero.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }
  [[nodiscard]] int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace plugin
