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
  ledger.Wrote(a, 1000);
  EXPECT_FALSE(ledger.OwesOther(a)) << "a resend of the same message may take it";
  EXPECT_TRUE(ledger.OwesOther(b));
  EXPECT_TRUE(ledger.OwesOther(kOwnMessage)) << "a message of its own shares no answer";
  ledger.Expire(999);
  EXPECT_TRUE(ledger.OwesOther(b));
  ledger.Expire(1000);
  EXPECT_FALSE(ledger.OwesOther(b));
  EXPECT_TRUE(ledger.Empty());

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
  ledger.Wrote(alarm);
  EXPECT_EQ(ledger.TakeAnswer(), hb);
  EXPECT_EQ(ledger.TakeAnswer(), alarm);
  EXPECT_EQ(ledger.Size(), 1u);
  ledger.Clear();
  EXPECT_EQ(ledger.TakeAnswer(), std::nullopt);
}

TEST(AnswerLedger, UnreadAnswersOfOtherMessagesAreWaitedForUntilTheirWindowEnds) {
  const MessageId hb1 = NewMessageId();
  const MessageId hb2 = NewMessageId();
  const MessageId alarm = NewMessageId();
  AnswerLedger ledger;
  ledger.Wrote(alarm, 9000);  // read and timed out: counted, not waited for
  EXPECT_EQ(ledger.UnreadOtherUntil(hb1), std::nullopt);
  ledger.Wrote(hb1, 1500, /*unread=*/true);
  ledger.Wrote(hb2, 2500, /*unread=*/true);
  EXPECT_EQ(ledger.UnreadOtherUntil(alarm), 2500);
  EXPECT_EQ(ledger.UnreadOtherUntil(hb2), 1500);
  ledger.Expire(2000);
  EXPECT_EQ(ledger.UnreadOtherUntil(alarm), 2500);
  ledger.Expire(2500);
  EXPECT_EQ(ledger.UnreadOtherUntil(alarm), std::nullopt);
  EXPECT_EQ(ledger.Size(), 1u);
}

}  // namespace
}  // namespace cmslink
