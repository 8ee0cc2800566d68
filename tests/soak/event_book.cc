/*
 * Books events through their life. Take hands out ids, requeued ones first, and counts them as in
 * flight; Record or GiveBack takes them out of flight again. Record checks every reply against the
 * allowed outcomes, keeps one status per id and requeues ids that came back without a result.
 * Counts, Forwarded and NotForwarded read this state under the same mutex.
 */
#include "soak/event_book.h"

#include <algorithm>

namespace soak {

namespace {
// The reason a status-3 reply must carry.
constexpr const char* k307 = "Exceeded the maximum retransmission times.";
// After this many findings, one marker entry is added and nothing more is kept.
constexpr size_t kViolationsKept = 50;
}  // namespace

std::vector<int> EventBook::Take(int n) {
  std::lock_guard lock(mu_);
  std::vector<int> ids;
  // Requeued ids come out in the order they were queued.
  while (int(ids.size()) < n && !waiting_.empty()) {
    ids.push_back(waiting_.front());
    waiting_.erase(waiting_.begin());
  }
  while (int(ids.size()) < n && nextId_ <= kMaxId) ids.push_back(nextId_++);
  inFlight_ += int64_t(ids.size());
  // notified counts every hand-out. GiveBack takes both counts back, because a failed call handed
  // nothing in.
  notified_ += int64_t(ids.size());
  return ids;
}

void EventBook::GiveBack(const std::vector<int>& ids) {
  std::lock_guard lock(mu_);
  inFlight_ -= int64_t(ids.size());
  notified_ -= int64_t(ids.size());
  waiting_.insert(waiting_.end(), ids.begin(), ids.end());
}

// Called only from Record, with mu_ held. The 50th finding brings the size to 50, so the marker
// makes it 51, and later calls add nothing.
void EventBook::Violation(std::string text) {
  if (violations_.size() < kViolationsKept) violations_.push_back(std::move(text));
  if (violations_.size() == kViolationsKept) violations_.push_back("(more not kept)");
}

void EventBook::Record(const std::vector<int>& ids,
                       const std::vector<std::optional<types::InterEventData>>& replies,
                       bool pendingAllowed) {
  std::lock_guard lock(mu_);
  // Every id leaves flight here, answered or not.
  inFlight_ -= int64_t(ids.size());
  if (replies.size() != ids.size()) {
    Violation("a reply of " + std::to_string(replies.size()) + " events to " +
              std::to_string(ids.size()));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const int id = ids[i];
    const std::string name = "event " + std::to_string(id);
    // An id with no matching reply entry, or a null one, waits to be handed in again.
    if (i >= replies.size() || !replies[i]) {
      waiting_.push_back(id);
      continue;
    }
    const types::InterEventData& e = *replies[i];
    if (e.Key != "e" + std::to_string(id)) Violation(name + " came back as " + e.Key.value_or("(no key)"));
    if (!e.Status) {
      if (!pendingAllowed) Violation(name + " without a result while the plugin worked throughout");
      if (e.Reason) Violation(name + " without a result but with reason " + *e.Reason);
      waiting_.push_back(id);
      continue;
    }
    // A second result is flagged, and then it replaces the first.
    if (results_.count(id)) Violation(name + " got a second result");
    results_[id] = *e.Status;
    if (*e.Status == 1) {
      if (!e.Reason.value_or("").empty()) Violation(name + " forwarded with reason " + *e.Reason);
    } else if (*e.Status == 3) {
      if (e.Reason.value_or("") != k307) Violation(name + " not forwarded with reason " + e.Reason.value_or("(none)"));
    } else {
      Violation(name + " with status " + std::to_string(*e.Status));
    }
  }
}

EventBook::Figures EventBook::Counts() const {
  std::lock_guard lock(mu_);
  Figures f;
  // Ids are handed out from 1 upwards, so this is the number of distinct ids used.
  f.events = nextId_ - 1;
  f.notified = notified_;
  for (auto& [id, status] : results_) {
    f.forwarded += status == 1;
    f.notForwarded += status == 3;
  }
  // Ids still in flight count as waiting.
  f.waiting = int64_t(waiting_.size()) + inFlight_;
  return f;
}

std::vector<int> EventBook::Forwarded() const {
  std::lock_guard lock(mu_);
  std::vector<int> ids;
  for (auto& [id, status] : results_) {
    if (status == 1) ids.push_back(id);
  }
  return ids;
}

std::vector<int> EventBook::NotForwarded() const {
  std::lock_guard lock(mu_);
  std::vector<int> ids;
  for (auto& [id, status] : results_) {
    if (status == 3) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> EventBook::Violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

}  // namespace soak
