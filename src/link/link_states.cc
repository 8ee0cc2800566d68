/*
 * Holds a link's life-cycle state, connection state and abnormal count behind one shared mutex,
 * with getters taking shared locks and setters unique ones. Each setter of the connection state
 * fires connChanged_ only when the value actually differs, and calls Notify after releasing mu_,
 * so nothing Notify runs executes under the lock.
 */
#include "link/link_states.h"

#include <mutex>
#include <utility>

#include "common/applog.h"

namespace cmslink {

int LinkStates::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

void LinkStates::SetState(int state) {
  std::unique_lock lock(mu_);
  state_ = state;
}

int LinkStates::ConnState() const {
  std::shared_lock lock(mu_);
  return connState_;
}

void LinkStates::SetConnState(int state) {
  bool changed;
  {
    std::unique_lock lock(mu_);
    // std::exchange returns the old value, so setting state 2 while already 2 notifies nothing.
    changed = std::exchange(connState_, state) != state;
  }
  if (changed) connChanged_.Notify();
}

bool LinkStates::IsConnected() const { return ConnState() == kConnConnected; }

int LinkStates::AbnormalCount() const {
  std::shared_lock lock(mu_);
  return abnormalCount_;
}

bool LinkStates::MayStart() const {
  // The state is read once, so the decision and the logged value agree.
  int state = State();
  if (state != kStateNew && state != kStateStopped) {
    applog::Error("plugin aleady working, state:{}", state);
    return false;
  }
  return true;
}

bool LinkStates::MayStop() const {
  if (State() == kStateStopped) {
    applog::Error("plugin aleady stoped");
    return false;
  }
  return true;
}

std::optional<LinkResult> LinkStates::SendRefusal() const {
  int state = State();
  // States 0 and 2 let the send go ahead; only resetting and stopped refuse it.
  if (state != kStateResetting && state != kStateStopped) return std::nullopt;
  applog::Error("plugin send fail, con state:{}", state);
  return state == kStateResetting ? LinkResult::kNotConnected : LinkResult::kStopped;
}

void LinkStates::SetWorking() {
  bool changed;
  {
    std::unique_lock lock(mu_);
    changed = std::exchange(connState_, kConnConnected) != kConnConnected;
    state_ = kStateWorking;
  }
  if (changed) connChanged_.Notify();
}

void LinkStates::SetStopped() {
  bool changed;
  {
    std::unique_lock lock(mu_);
    changed = std::exchange(connState_, kConnNone) != kConnNone;
    state_ = kStateStopped;
  }
  if (changed) connChanged_.Notify();
}

bool LinkStates::CountAbnormal() {
  std::unique_lock lock(mu_);
  // Pre-increment: the first abnormal exchange gives 1 and false, the second gives 2 and true.
  return ++abnormalCount_ > 1;
}

void LinkStates::ClearAbnormalCount() {
  std::unique_lock lock(mu_);
  abnormalCount_ = 0;
}

}  // namespace cmslink
