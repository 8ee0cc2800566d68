/*
 * Decides whether a strict receiver acknowledges a message. CheckMessage runs the checks in a
 * fixed order and returns the first refusal as a Verdict: the answer to send instead of ACK, and a
 * one-sentence reason for the report. The helpers build those reasons: UnreadableReason picks the
 * most telling fault, and UnknownCodeReason tells an unknown event apart from a bad qualifier.
 * ToText gives each Refusal the word used in reports and counters.
 */
#include "sim/message_checks.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {
namespace {

// ASCII letters only; every other byte passes unchanged, so accented letters must match exactly.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Accounts are hexadecimal in most protocols: "abcd" and "ABCD" are one account.
bool SameAccount(std::string_view a, std::string_view b) {
  // The size test comes first so std::equal never reads past the end of b; "abcd" and "ABCD" both
  // compare as "ABCD" and match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Upper(x) == Upper(y);
         });
}

// An oversized message's own text wins, because it says why only the head was read; then CRC, then
// length, then the protocol's words, then a generic sentence.
std::string UnreadableReason(const MessageFacts& f) {
  if ((f.faults & kFaultOversized) && !f.error.empty()) return f.error;
  if (f.faults & kFaultCrc) return "the CRC does not match";
  if (f.faults & kFaultLength) return "the length does not match";
  if (!f.error.empty()) return f.error;
  return "the message cannot be read";
}

std::string UnknownCodeReason(const EventCode& e) {
  if (e.system == CodeSystem::kSia) return fmt::format("SIA code \"{}\" is not in the SIA code table", e.code);
  // The event is looked up with qualifier "1". If it is known that way, the qualifier must be what
  // made the code unknown: "3130" whose event 130 is known gives the qualifier sentence.
  if (!IsKnown(EventCode{e.system, "1", e.code, "", ""})) {
    return fmt::format("Contact ID event \"{}\" is not in the Contact ID table", e.code);
  }
  return fmt::format("Contact ID qualifier \"{}\" is none of 1, 3, 6 (E, R, P)", e.qualifier);
}

// NAK unless told otherwise; only the unknown-code check passes DUH.
Verdict Refuse(Refusal r, std::string reason, AnswerMode answer = AnswerMode::kNak) {
  return Verdict{r, answer, std::move(reason)};
}

}  // namespace

std::string_view ToText(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone: return "";
    case Refusal::kUnreadable: return "unreadable";
    case Refusal::kAccount: return "account";
    case Refusal::kPlain: return "plain";
    case Refusal::kTimeStamp: return "time_stamp";
    case Refusal::kUnknownCode: return "unknown_code";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Refusal.
  return "?";
}

Verdict CheckMessage(const CheckOptions& options, const MessageFacts& f, int64_t nowUnix) {
  // These three faults come before the account check because with them even the account field
  // cannot be trusted.
  if (f.faults & (kFaultOversized | kFaultCrc | kFaultLength)) {
    return Refuse(Refusal::kUnreadable, UnreadableReason(f));
  }
  // An empty account list accepts every account, and a message without an account passes; letter
  // case is ignored.
  if (!options.accounts.empty() && !f.account.empty() &&
      std::none_of(options.accounts.begin(), options.accounts.end(),
                   [&](const std::string& a) { return SameAccount(a, f.account); })) {
    return Refuse(Refusal::kAccount, fmt::format("account \"{}\" is not one of this receiver's", f.account));
  }
  // Decrypt and format faults come after the account, which the header gives even when the rest
  // could not be decrypted.
  if (f.faults != 0) return Refuse(Refusal::kUnreadable, UnreadableReason(f));
  if (options.requireEncryption && !f.encrypted) {
    return Refuse(Refusal::kPlain, "the message is not encrypted and this receiver requires encryption");
  }
  if (options.window.enabled && f.hasStamp) {
    if (!f.stampValid) return Refuse(Refusal::kTimeStamp, "the time stamp names no real time");
    const int64_t skew = StampSkew(f, nowUnix);
    // Both edges pass: with behindSeconds 30, a skew of -30 is accepted and -31 refused.
    if (skew < -options.window.behindSeconds || skew > options.window.aheadSeconds) {
      return Refuse(Refusal::kTimeStamp,
                    fmt::format("the time stamp lies {} s {} the receiver's clock; the window allows {} s "
                                "behind and {} s ahead",
                                skew < 0 ? -skew : skew, skew < 0 ? "behind" : "ahead of",
                                options.window.behindSeconds, options.window.aheadSeconds));
    }
  }
  // The first unknown code refuses the whole message and answers DUH instead of NAK.
  if (options.duhUnknown) {
    for (const EventCode& e : f.events) {
      if (!IsKnown(e)) return Refuse(Refusal::kUnknownCode, UnknownCodeReason(e), AnswerMode::kDuh);
    }
  }
  // An empty Verdict: kNone, kAck, no reason.
  return {};
}

}  // namespace sim
