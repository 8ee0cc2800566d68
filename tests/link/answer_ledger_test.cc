// The bookkeeping of owed answers: pure, the same on every system.

#include "link/answer_ledger.h"

#include <gtest/gtest.h>

namespace cmslink {
namespace {

TEST(AnswerLedger, AnOwedAnswerToAnotherMessageIsOwedUntilItComesOrExpires) {
  const MessageId a = NewMessageId();
  const MessageId b = NewMessageId();
  AnswerLedger ledger;
  EXPECT_FALSE(ledger.OwesOther(a));
  EXPECT_FALSE(ledger.OwesOther(kOwnMessage));
  // Wrote(a, 1000) records an answer owed to a until time 1000; OwesOther(x) is true only when an
  // entry belongs to a message other than x, so a gets false and b gets true.
  ledger.Wrote(a, 1000);
  EXPECT_FALSE(ledger.OwesOther(a)) << "a resend of the same message may take it";
  EXPECT_TRUE(ledger.OwesOther(b));
  EXPECT_TRUE(ledger.OwesOther(kOwnMessage)) << "a message of its own shares no answer";
  // The window includes its end: Expire(999) keeps the entry ending at 1000, and Expire(1000)
  // removes it.
  ledger.Expire(999);
  EXPECT_TRUE(ledger.OwesOther(b));
  ledger.Expire(1000);
  EXPECT_FALSE(ledger.OwesOther(b));
  EXPECT_TRUE(ledger.Empty());

  // kOwnMessage never matches another kOwnMessage, so its entry still counts as owed to something
  // else.
  ledger.Wrote(kOwnMessage);
  EXPECT_TRUE(ledger.OwesOther(kOwnMessage)) << "two messages of their own are not the same";
}

TEST(AnswerLedger, AnswersFallToTheOwedMessagesInOrder) {
  const MessageId hb = NewMessageId();
  const MessageId alarm = NewMessageId();
  AnswerLedger ledger;
  EXPECT_EQ(ledger.TakeAnswer(), std::nullopt) << "an answer nothing owes answers no message";
  ledger.Wrote(hb);
  ledger.Wrote(alarm);
  // Writing alarm twice makes two entries; TakeAnswer hands them out oldest first, hb then one
  // alarm, leaving the second alarm (Size 1).
  ledger.Wrote(alarm);
  EXPECT_EQ(ledger.TakeAnswer(), hb);
  EXPECT_EQ(ledger.TakeAnswer(), alarm);
  EXPECT_EQ(ledger.Size(), 1u);
  ledger.Clear();
  EXPECT_EQ(ledger.TakeAnswer(), std::nullopt);
}

TEST(AnswerLedger, ALineStillAnsweringKeepsTheAnswersItOwesOwed) {
  const MessageId alarm = NewMessageId();
  const MessageId hb = NewMessageId();
  AnswerLedger ledger;
  ledger.Wrote(alarm, 1000);
  ledger.Wrote(hb, 1500, /*unread=*/true);
  // Extend moves the read entry (alarm, 1000) to 5000 but leaves the unread hb at 1500, so
  // Expire(4000) removes only hb; OwesOther(hb) then sees alarm, OwesOther(alarm) sees nothing.
  ledger.Extend(5000);  // bytes came: the alarm's answer may be queued behind them
  ledger.Expire(4000);
  EXPECT_TRUE(ledger.OwesOther(hb)) << "the answer waited for stays owed";
  EXPECT_FALSE(ledger.OwesOther(alarm)) << "an unread answer keeps its own window";
  ledger.Expire(5000);
  EXPECT_TRUE(ledger.Empty());
}

TEST(AnswerLedger, AnswersOfOtherMessagesAreOwedUntilTheirWindowsEnd) {
  const MessageId hb1 = NewMessageId();
  const MessageId hb2 = NewMessageId();
  const MessageId alarm = NewMessageId();
  AnswerLedger ledger;
  ledger.Wrote(alarm, 9000);
  EXPECT_EQ(ledger.OthersOwedUntil(alarm), std::nullopt);
  EXPECT_EQ(ledger.OthersOwedUntil(hb1), 9000);
  ledger.Wrote(hb1, 1500, /*unread=*/true);
  ledger.Wrote(hb2, 2500, /*unread=*/true);
  // OthersOwedUntil gives the latest window end among other messages' entries: for alarm max(1500,
  // 2500) = 2500, for hb2 max(9000, 1500) = 9000.
  EXPECT_EQ(ledger.OthersOwedUntil(alarm), 2500);
  EXPECT_EQ(ledger.OthersOwedUntil(hb2), 9000);
  ledger.Expire(2500);
  EXPECT_EQ(ledger.OthersOwedUntil(alarm), std::nullopt);
  EXPECT_EQ(ledger.Size(), 1u);
}

}  // namespace
}  // namespace cmslink
