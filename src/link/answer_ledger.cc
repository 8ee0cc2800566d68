#include "link/answer_ledger.h"

#include <algorithm>
#include <atomic>

namespace cmslink {

MessageId NewMessageId() {
  static std::atomic<MessageId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void AnswerLedger::Wrote(MessageId id, int64_t expiresMs, bool unread) {
  owed_.push_back({id, expiresMs, unread});
}

std::optional<MessageId> AnswerLedger::TakeAnswer() {
  if (owed_.empty()) return std::nullopt;
  const MessageId id = owed_.front().id;
  owed_.pop_front();
  return id;
}

void AnswerLedger::Expire(int64_t nowMs) {
  std::erase_if(owed_, [nowMs](const Owed& o) { return o.expiresMs <= nowMs; });
}

void AnswerLedger::Extend(int64_t untilMs) {
  for (Owed& o : owed_) {
    if (!o.unread) o.expiresMs = std::max(o.expiresMs, untilMs);
  }
}

bool AnswerLedger::OwesOther(MessageId id) const {
  return std::any_of(owed_.begin(), owed_.end(), [id](const Owed& o) { return !Same(o.id, id); });
}

std::optional<int64_t> AnswerLedger::OthersOwedUntil(MessageId id) const {
  std::optional<int64_t> until;
  for (const Owed& o : owed_) {
    if (!Same(o.id, id)) until = std::max(until.value_or(o.expiresMs), o.expiresMs);
  }
  return until;
}

}  // namespace cmslink
