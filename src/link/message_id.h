#pragma once
// Which message an exchange carries, so that a line can tell answers apart.
//
// Every write of one send run (the first attempt and each resend of it)
// carries the run's id: an answer to any of those copies answers the run. A
// different message, even one of the same bytes, has another id. Id 0 marks
// a message that is nobody's resend: it never shares an answer.
//
// Thread safety: NewMessageId may be called from any thread.

#include <cstdint>

namespace cmslink {

using MessageId = uint64_t;

inline constexpr MessageId kOwnMessage = 0;

// A fresh id, never 0 and never handed out before in this process.
[[nodiscard]] MessageId NewMessageId();

// `id`, or a fresh one for a message that is nobody's resend: what a line
// records for the message it writes.
[[nodiscard]] inline MessageId OwnIdOf(MessageId id) { return id == kOwnMessage ? NewMessageId() : id; }

}  // namespace cmslink
