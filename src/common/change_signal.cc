/*
 * Tokens come from the current stop source; Notify swaps in a fresh one under mu_ and fires the
 * old one.
 */
#include "common/change_signal.h"

#include <utility>

#include "common/clock.h"

namespace common {

std::stop_token ChangeSignal::Token() {
  std::lock_guard lock(mu_);
  return source_.get_token();
}

void ChangeSignal::Notify() {
  std::stop_source fired;
  {
    std::lock_guard lock(mu_);
    fired = std::exchange(source_, std::stop_source());
  }
  RequestStop(fired);
}

}  // namespace common
