// A strict receiver's checks: the time-stamp window at its edges, accounts,
// encryption, unknown codes, and which check speaks when several fail.
#include "sim/message_checks.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

constexpr int64_t kNow = 1711029909;

// Good builds facts that pass every strict check: an account in Strict's list, one Contact ID
// event, a valid stamp equal to kNow, and encryption on. Each case below changes only one or two
// of these.
MessageFacts Good() {
  MessageFacts f;
  f.kind = "ADM-CID";
  f.account = "1234";
  f.events = {{CodeSystem::kContactId, "E", "130", "01", "015"}};
  f.hasStamp = true;
  f.stampValid = true;
  f.stampUnix = kNow;
  f.encrypted = true;
  return f;
}

// Strict turns every check on. The window fields read as 40 s behind and 20 s ahead, as the
// refusal text in TimeWindowKeepsItsEdges shows. A DUH answer goes to unknown codes.
CheckOptions Strict() {
  CheckOptions o;
  o.accounts = {"1234", "abcd"};
  o.window = {true, 40, 20};
  o.requireEncryption = true;
  o.duhUnknown = true;
  return o;
}

TEST(MessageChecks, TimeWindowKeepsItsEdges) {
  struct Case {
    int64_t skew;  // stamp minus the receiver's time
    bool refused;
  };
  // Traced edges: -40 and +20 pass while -41 and +21 are refused, so both bounds are inclusive. A
  // year behind and a day ahead are refused the same way.
  const Case cases[] = {
      {0, false}, {-40, false}, {-41, true}, {20, false}, {21, true}, {-86400 * 365, true}, {86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skew);
    MessageFacts f = Good();
    f.stampUnix = kNow + c.skew;
    const Verdict v = CheckMessage(Strict(), f, kNow);
    EXPECT_EQ(v.refusal, c.refused ? Refusal::kTimeStamp : Refusal::kNone);
    if (c.refused) {
      EXPECT_EQ(v.answer, AnswerMode::kNak);
      // The reason gives the skew's size in seconds, without sign. For example, a skew of -41 must
      // show "41 s" together with "behind".
      EXPECT_NE(v.reason.find(std::to_string(c.skew < 0 ? -c.skew : c.skew) + " s"), std::string::npos) << v.reason;
      EXPECT_NE(v.reason.find(c.skew < 0 ? "behind" : "ahead of"), std::string::npos) << v.reason;
      EXPECT_NE(v.reason.find("allows 40 s behind and 20 s ahead"), std::string::npos) << v.reason;
    }
  }
  // A window of nothing accepts only the receiver's own second.
  CheckOptions exact;
  // exact sets only the window, so every other check stays off and only the stamp can refuse. One
  // second behind is already outside a {0, 0} window.
  exact.window = {true, 0, 0};
  MessageFacts f = Good();
  EXPECT_EQ(CheckMessage(exact, f, kNow).refusal, Refusal::kNone);
  f.stampUnix = kNow - 1;
  EXPECT_EQ(CheckMessage(exact, f, kNow).refusal, Refusal::kTimeStamp);
}

TEST(MessageChecks, EachCheckRefusesAndSaysWhy) {
  struct Case {
    const char* name;
    void (*change)(MessageFacts&);
    Refusal refusal;
    AnswerMode answer;
    const char* reason;
  };
  const Case cases[] = {
      {"all good", [](MessageFacts&) {}, Refusal::kNone, AnswerMode::kAck, ""},
      {"accounts match in any case", [](MessageFacts& f) { f.account = "ABCD"; }, Refusal::kNone,
       AnswerMode::kAck, ""},
      {"a message without account passes", [](MessageFacts& f) { f.account.clear(); }, Refusal::kNone,
       AnswerMode::kAck, ""},
      {"a message without stamp passes", [](MessageFacts& f) { f.hasStamp = f.stampValid = false; },
       Refusal::kNone, AnswerMode::kAck, ""},
      {"a message without events passes", [](MessageFacts& f) { f.events.clear(); }, Refusal::kNone,
       AnswerMode::kAck, ""},
      {"bad CRC", [](MessageFacts& f) { f.faults = kFaultCrc; }, Refusal::kUnreadable, AnswerMode::kNak,
       "the CRC does not match"},
      {"bad length", [](MessageFacts& f) { f.faults = kFaultLength; }, Refusal::kUnreadable, AnswerMode::kNak,
       "the length does not match"},
      {"cannot decrypt", [](MessageFacts& f) { f.faults = kFaultDecrypt; f.error = "decryption failed: x"; },
       Refusal::kUnreadable, AnswerMode::kNak, "decryption failed: x"},
      {"another account", [](MessageFacts& f) { f.account = "9999"; }, Refusal::kAccount, AnswerMode::kNak,
       "account \"9999\" is not one of this receiver's"},
      {"an account that only starts like ours", [](MessageFacts& f) { f.account = "12345"; }, Refusal::kAccount,
       AnswerMode::kNak, "12345"},
      {"plain", [](MessageFacts& f) { f.encrypted = false; }, Refusal::kPlain, AnswerMode::kNak,
       "not encrypted"},
      {"a stamp of no real time", [](MessageFacts& f) { f.stampValid = false; }, Refusal::kTimeStamp,
       AnswerMode::kNak, "names no real time"},
      {"unknown Contact ID event", [](MessageFacts& f) { f.events[0].code = "999"; }, Refusal::kUnknownCode,
       AnswerMode::kDuh, "Contact ID event \"999\" is not in the Contact ID table"},
      {"unknown qualifier", [](MessageFacts& f) { f.events[0].qualifier = "9"; }, Refusal::kUnknownCode,
       AnswerMode::kDuh, "qualifier \"9\""},
      {"unknown SIA code after a known one",
       [](MessageFacts& f) { f.events = {{CodeSystem::kSia, "", "BA", "", ""}, {CodeSystem::kSia, "", "QQ", "", ""}}; },
       Refusal::kUnknownCode, AnswerMode::kDuh, "SIA code \"QQ\""},
      // Order: CRC and length before the account (the header cannot be trusted),
      // the account before decryption (a receiver knows it from the header).
      {"bad CRC of another account", [](MessageFacts& f) { f.faults = kFaultCrc; f.account = "9999"; },
       Refusal::kUnreadable, AnswerMode::kNak, "CRC"},
      {"another account that cannot be decrypted",
       [](MessageFacts& f) { f.faults = kFaultDecrypt; f.account = "9999"; }, Refusal::kAccount,
       AnswerMode::kNak, "9999"},
      {"plain and late", [](MessageFacts& f) { f.encrypted = false; f.stampUnix -= 100; }, Refusal::kPlain,
       AnswerMode::kNak, "not encrypted"},
      {"late and unknown", [](MessageFacts& f) { f.stampUnix -= 100; f.events[0].code = "999"; },
       Refusal::kTimeStamp, AnswerMode::kNak, "100 s behind"},
  };
  // Each case starts from Good and applies its change, so the verdict shows which single check
  // spoke first. Comparing ToText results prints readable names on failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageFacts f = Good();
    c.change(f);
    const Verdict v = CheckMessage(Strict(), f, kNow);
    EXPECT_EQ(ToText(v.refusal), ToText(c.refusal));
    EXPECT_EQ(v.answer, c.answer);
    // An empty expected reason means the verdict must carry no reason at all. Otherwise the
    // expected text need only appear somewhere inside the reason.
    if (*c.reason == '\0') {
      EXPECT_EQ(v.reason, "");
    } else {
      EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
    }
  }
}

// With default options, the account, encryption, stamp and code checks are all off, so a message
// failing all four still passes.
TEST(MessageChecks, NothingIsCheckedByDefault) {
  MessageFacts f = Good();
  f.account = "9999";
  f.encrypted = false;
  f.stampUnix = 0;
  f.events[0].code = "999";
  EXPECT_EQ(CheckMessage(CheckOptions{}, f, kNow).refusal, Refusal::kNone);
  // Transport faults are refused even when no check is on: kFaultFormat gives kUnreadable.
  f.faults = kFaultFormat;
  EXPECT_EQ(CheckMessage(CheckOptions{}, f, kNow).refusal, Refusal::kUnreadable);
}

}  // namespace
}  // namespace sim
