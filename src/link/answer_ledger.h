#pragma once
// The answers a line still owes, in the order their messages went out.
//
// A CMS answers every message once, in order, but an answer may come after
// the exchange that waited for it has given up, and a message written
// without waiting (a heartbeat nobody listens for) may be answered too.
// Every such answer is still owed: it may arrive at any time, and on links
// whose answers name no message (a bare ACK byte, an acknowledgement with a
// token of its own) nothing in its bytes tells whose it is. So the rule of
// every link: an answer counts for a message only when no answer to any
// other message can still arrive on that line. An owed answer to an earlier
// copy of the same message (the same MessageId) may count: the CMS had the
// message. Before a different message goes out on a line that owes an
// answer, the owner makes the line clean: a TCP client replaces its
// connection, a server drops it, and a serial line, which has nothing to
// replace, drops what arrives until every answer owed to another message has
// come (each takes the oldest owed message off) or been given up.
//
// An owed answer may be given up at a time set when its message went out;
// after that, an answer that still comes is taken for the next message's.
//
// Not thread-safe: the owner calls it under the lock that serialises the
// line's exchanges.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

#include "link/message_id.h"

namespace cmslink {

class AnswerLedger {
 public:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // Message `id` went out and owes its answer until `expiresMs` (the link's
  // clock). `unread` marks a message whose answer nobody waits for, which
  // may well never come.
  void Wrote(MessageId id, int64_t expiresMs = kNever, bool unread = false);
  // One answer arrived: it is the oldest owed message's. Returns that
  // message's id; nullopt when nothing was owed (the answer answers nothing).
  std::optional<MessageId> TakeAnswer();
  // Gives up the owed answers whose time ran out by `nowMs`.
  void Expire(int64_t nowMs);
  // Owed answers that are waited for (not unread ones) are owed at least
  // until `untilMs`: the line is still answering, and an answer owed to an
  // earlier message may be queued behind those it brought.
  void Extend(int64_t untilMs);

  // Whether an answer to a message other than `id` may still arrive.
  [[nodiscard]] bool OwesOther(MessageId id) const;
  // The latest time until which a message other than `id` owes its answer;
  // nullopt when none does.
  [[nodiscard]] std::optional<int64_t> OthersOwedUntil(MessageId id) const;
  [[nodiscard]] bool Empty() const { return owed_.empty(); }
  [[nodiscard]] size_t Size() const { return owed_.size(); }
  void Clear() { owed_.clear(); }

 private:
  static bool Same(MessageId a, MessageId b) { return a == b && a != kOwnMessage; }

  struct Owed {
    MessageId id;
    int64_t expiresMs;
    bool unread;
  };
  std::deque<Owed> owed_;
};

}  // namespace cmslink
