#pragma once
// Every event the soak hands to the plugin, and what became of it: events
// get fresh ids (fault_cms.h tells them apart by area and zone at the CMS),
// an event that came back without a result waits to be handed in again (as
// the converter does), and every reply is checked against what may happen
// to an event: forwarded (status 1, no reason), not forwarded after its
// budget (status 3, reason 307), or without a result, but only when a Stop
// overlapped the call.
//
// Thread safety: every method may be called from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "types/event_records.h"

namespace soak {

class EventBook {
 public:
  // Ids run from 1 to kMaxId; none is used twice.
  static constexpr int kMaxId = 99999;

  // Up to `n` ids to hand in now: those waiting to be handed in again first,
  // then new ones. They count as in flight until Record or GiveBack.
  [[nodiscard]] std::vector<int> Take(int n);
  // The reply of one Notify of `ids`. `pendingAllowed`: the plugin stopped
  // during the call or was not working when it began.
  void Record(const std::vector<int>& ids, const std::vector<std::optional<types::InterEventData>>& replies,
              bool pendingAllowed);
  // The call failed: the ids wait again.
  void GiveBack(const std::vector<int>& ids);

  struct Figures {
    int64_t events = 0;        // distinct events handed in
    int64_t notified = 0;      // events handed in, counting every hand-in again
    int64_t forwarded = 0;     // status 1
    int64_t notForwarded = 0;  // status 3
    int64_t waiting = 0;       // without a result so far
  };
  [[nodiscard]] Figures Counts() const;
  // Ids reported forwarded.
  [[nodiscard]] std::vector<int> Forwarded() const;
  // Ids reported not forwarded.
  [[nodiscard]] std::vector<int> NotForwarded() const;
  // What no reply may say, one text per finding.
  [[nodiscard]] std::vector<std::string> Violations() const;

 private:
  void Violation(std::string text);

  mutable std::mutex mu_;
  int nextId_ = 1;                         // guarded by mu_
  std::vector<int> waiting_;               // guarded by mu_; to be handed in again
  std::map<int, int32_t> results_;         // guarded by mu_; id -> status
  int64_t notified_ = 0;                   // guarded by mu_
  int64_t inFlight_ = 0;                   // guarded by mu_
  std::vector<std::string> violations_;    // guarded by mu_
};

}  // namespace soak
