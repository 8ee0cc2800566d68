#pragma once
// The checks a strict receiver makes before it acknowledges a message, the
// same for every protocol: was it read whole, is its account one of ours, was
// it encrypted when encryption is required, does its time stamp lie within
// the window around the receiver's clock, and are its event codes known.
//
// Thread safety: pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/answer_script.h"
#include "sim/message_facts.h"

namespace sim {

// How far a message's time stamp may lie from the receiver's clock. The
// edges belong to the window.
struct TimeWindow {
  bool enabled = false;  // default: stamps are not checked
  int64_t behindSeconds = 0;  // the stamp may be this much older than the receiver's time
  int64_t aheadSeconds = 0;   // the stamp may be this much newer than the receiver's time
};

struct CheckOptions {
  std::vector<std::string> accounts;  // default empty: every account is accepted
  TimeWindow window;
  bool requireEncryption = false;     // default: plain messages are accepted
  bool duhUnknown = false;            // default: unknown codes are acknowledged
};

// Why a message was refused; the first check that fails wins, in this order.
enum class Refusal { kNone, kUnreadable, kAccount, kPlain, kTimeStamp, kUnknownCode };
std::string_view ToText(Refusal refusal);  // "", "unreadable", "account", ...

struct Verdict {
  Refusal refusal = Refusal::kNone;
  AnswerMode answer = AnswerMode::kAck;  // what the receiver answers instead of an ACK
  std::string reason;                    // one sentence for the report line; empty when kNone
};

// Checks `facts` at the receiver's time `nowUnix`. The order: a message too
// long to read, a check sum or length that does not match (the rest cannot
// be trusted), then the account
// (a receiver knows it from the header even when it cannot decrypt the rest),
// then any other fault, encryption, the time stamp, the codes. A message
// without an account or a time stamp passes those checks. Refusals answer
// NAK, an unknown code DUH.
[[nodiscard]] Verdict CheckMessage(const CheckOptions& options, const MessageFacts& facts, int64_t nowUnix);

// The stamp's distance from `nowUnix` in seconds: negative when it lies behind.
inline int64_t StampSkew(const MessageFacts& facts, int64_t nowUnix) { return facts.stampUnix - nowUnix; }

}  // namespace sim
