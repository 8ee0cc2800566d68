#pragma once
// The life cycle that the TCP client link and the serial link share: the
// life-cycle state (0 never started, 1 stopped, 2 working, 3 resetting), the
// connection state (0 not connected, 1 the start could not open it,
// 2 connected, 6 transport marked failed) and the count of abnormal exchanges,
// with the checks that refuse a start, a stop or a send and log why.
//
// Thread safety: every method may be called from any thread and is atomic on
// its own; a check and the transition that follows it are two steps, so two
// concurrent starts of one link may both pass the check (the owner serialises
// starts and stops).

#include <optional>
#include <shared_mutex>
#include <stop_token>

#include "common/change_signal.h"

#include "link/link_result.h"

namespace cmslink {

class LinkStates {
 public:
  static constexpr int kStateNew = 0;
  static constexpr int kStateStopped = 1;
  static constexpr int kStateWorking = 2;
  static constexpr int kStateResetting = 3;
  static constexpr int kConnNone = 0;
  static constexpr int kConnStartFailed = 1;
  static constexpr int kConnConnected = 2;
  static constexpr int kConnTransportFail = 6;

  [[nodiscard]] int State() const;
  void SetState(int state);
  [[nodiscard]] int ConnState() const;
  void SetConnState(int state);
  // True exactly in connection state 2.
  [[nodiscard]] bool IsConnected() const;
  // A token that fires at the next change of the connection state (take it
  // before asking).
  [[nodiscard]] std::stop_token ConnChangedToken() { return connChanged_.Token(); }
  [[nodiscard]] int AbnormalCount() const;

  // True in state 0 or 1; otherwise logs "plugin aleady working, state:N".
  [[nodiscard]] bool MayStart() const;
  // True unless in state 1, where it logs "plugin aleady stoped".
  [[nodiscard]] bool MayStop() const;
  // The answer of a send refused by state, logged "plugin send fail, con
  // state:N": kNotConnected while resetting, kStopped when stopped. Empty in
  // any other state (the send goes ahead).
  [[nodiscard]] std::optional<LinkResult> SendRefusal() const;

  // Connected and working (a successful start or reset).
  void SetWorking();
  // Not connected and stopped.
  void SetStopped();

  // Counts one abnormal exchange; true when that makes two or more (the
  // caller then resets the link and calls ClearAbnormalCount).
  [[nodiscard]] bool CountAbnormal();
  void ClearAbnormalCount();

 private:
  mutable std::shared_mutex mu_;
  int state_ = kStateNew;      // guarded by mu_
  int connState_ = kConnNone;  // guarded by mu_
  int abnormalCount_ = 0;      // guarded by mu_
  common::ChangeSignal connChanged_;
};

}  // namespace cmslink
