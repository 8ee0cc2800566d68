#include "link/link_states.h"

#include <mutex>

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
  std::unique_lock lock(mu_);
  connState_ = state;
}

bool LinkStates::IsConnected() const { return ConnState() == kConnConnected; }

int LinkStates::AbnormalCount() const {
  std::shared_lock lock(mu_);
  return abnormalCount_;
}

bool LinkStates::MayStart() const {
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
  if (state != kStateResetting && state != kStateStopped) return std::nullopt;
  applog::Error("plugin send fail, con state:{}", state);
  return state == kStateResetting ? LinkResult::kNotConnected : LinkResult::kStopped;
}

void LinkStates::SetWorking() {
  std::unique_lock lock(mu_);
  connState_ = kConnConnected;
  state_ = kStateWorking;
}

void LinkStates::SetStopped() {
  std::unique_lock lock(mu_);
  connState_ = kConnNone;
  state_ = kStateStopped;
}

bool LinkStates::CountAbnormal() {
  std::unique_lock lock(mu_);
  return ++abnormalCount_ > 1;
}

void LinkStates::ClearAbnormalCount() {
  std::unique_lock lock(mu_);
  abnormalCount_ = 0;
}

}  // namespace cmslink
