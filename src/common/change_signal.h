#pragma once
// A wake-up for sleepers that wait for something to change (a setting, a
// link's state, new work) as well as for their deadline: Token() gives a
// token that fires at the next Notify(), which a clock sleep takes beside its
// stop token.
//
// Take the token before looking at the state it guards; a change after the
// look then fires it, and the sleep that follows returns at once:
//
//   std::stop_token changed = signal.Token();
//   if (!ready()) clock.SleepFor(limit, {stop, changed});
//
// Thread safety: both methods may be called from any thread at any time.

#include <mutex>
#include <stop_token>

namespace common {

class ChangeSignal {
 public:
  // A token that fires at the next Notify().
  [[nodiscard]] std::stop_token Token();
  // Fires the tokens handed out so far and wakes their sleepers.
  void Notify();

 private:
  std::mutex mu_;
  std::stop_source source_;  // guarded by mu_
};

}  // namespace common
