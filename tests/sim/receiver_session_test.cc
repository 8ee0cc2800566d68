// One served stream without sockets or threads, on the fake clock: bytes that
// frame as no message are gathered and reported after a quiet second (or
// many of them at once), an unfinished message is given up when the line goes
// quiet, empty lines are not messages, and a delayed answer holds the
// messages behind it.
#include "sim/receiver_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/clock.h"
#include "sim/dc09_receiver.h"
#include "sim/surgard_receiver.h"
#include "sim/unreadable_bytes.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

const std::string kHeartbeat = "\nDBA30013\"NULL\"0001L0#1234[]\r";

// A received message whose answer is its own bytes, upper-cased by mode.
class Echo final : public Received {
 public:
  explicit Echo(std::string raw) : raw_(std::move(raw)) {}
  nlohmann::ordered_json Fields() const override { return {}; }
  bool Readable() const override { return true; }
  MessageFacts Facts() const override { return {}; }
  std::string Answer(AnswerMode mode, int64_t) const override {
    return std::string(ToText(mode)) + ":" + std::to_string(raw_.size()) + ";";
  }

 private:
  std::string raw_;
};

// A host that records what the session asked of it and answers as told.
class FakeHost final : public SessionHost {
 public:
  explicit FakeHost(common::FakeClock& clock) : clock_(clock) {}
  Decision Decide(const std::string&, const Piece& piece, int64_t arrivedMs) override {
    decided.push_back(piece);
    arrivals.push_back(arrivedMs);
    Decision d;
    d.message = std::make_unique<Echo>(piece.bytes);
    d.mode = mode;
    d.delayMs = delayMs;
    return d;
  }
  void ReportUnreadable(const std::string&, const UnreadableBytes::Report& report) override {
    reports.push_back(report);
  }
  common::Clock& SessionClock() override { return clock_; }

  AnswerMode mode = AnswerMode::kAck;
  int64_t delayMs = 0;
  std::vector<Piece> decided;
  std::vector<int64_t> arrivals;
  std::vector<UnreadableBytes::Report> reports;

 private:
  common::FakeClock& clock_;
};

TEST(ReceiverSession, StrayBytesAreReportedOnceTheLineIsQuietForASecond) {
  common::FakeClock clock;
  FakeHost host(clock);
  ReceiverSession session(host, std::make_unique<FrameSplitter>(), "peer");
  const int64_t start = clock.NowUnixMs();
  session.Feed("junk\x01" + kHeartbeat + "more");
  ASSERT_EQ(host.decided.size(), 1u);
  EXPECT_EQ(host.decided[0].bytes, kHeartbeat);
  EXPECT_EQ(session.Output(), "ack:" + std::to_string(kHeartbeat.size()) + ";");
  EXPECT_EQ(session.NextDueMs(), clock.NowMonotonicMs() + 1000);

  clock.Advance(999ms);
  session.Run();
  EXPECT_TRUE(host.reports.empty());
  // More junk on the line starts the quiet second again.
  session.Feed("!");
  clock.Advance(999ms);
  session.Run();
  EXPECT_TRUE(host.reports.empty());
  clock.Advance(1ms);
  session.Run();
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0].bytes, 10u);
  EXPECT_EQ(host.reports[0].first, "junk\\x01more!");
  EXPECT_EQ(host.reports[0].firstMs, start);
  // Nothing more to report.
  clock.Advance(5s);
  session.Run();
  EXPECT_EQ(host.reports.size(), 1u);
}

TEST(ReceiverSession, AMessageLeftUnfinishedOverAQuietSecondIsGivenUp) {
  common::FakeClock clock;
  FakeHost host(clock);
  ReceiverSession session(host, std::make_unique<SurgardSplitter>(), "peer");
  // A DC-09 frame sent to a Sur-Gard CMS never ends: no DC4 comes.
  session.Feed(kHeartbeat);
  EXPECT_TRUE(host.decided.empty());
  clock.Advance(1s);
  session.Run();
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0].bytes, kHeartbeat.size());
  EXPECT_EQ(host.reports[0].looksLike, "dc09");
  EXPECT_EQ(host.reports[0].first, "\\nDBA30013\"NULL\"0001L0#1234[]\\r");
  // The splitter starts afresh: the next line is read as usual.
  session.Feed("5011 181234113001005\x14");
  ASSERT_EQ(host.decided.size(), 1u);
  EXPECT_EQ(host.decided[0].kind, Piece::Kind::kMessage);
}

TEST(ReceiverSession, AFloodOfEmptyLinesIsNoMessageAndFewReports) {
  common::FakeClock clock;
  FakeHost host(clock);
  ReceiverSession session(host, std::make_unique<SurgardSplitter>(), "peer");
  const std::string chunk(4096, '\x14');
  for (int i = 0; i < 25; ++i) session.Feed(chunk);  // 100 KiB of DC4
  EXPECT_TRUE(host.decided.empty());
  EXPECT_EQ(session.Output(), "");
  // One report when 64 KiB had gathered, one for the rest once quiet.
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_GE(host.reports[0].bytes, UnreadableBytes::kReportBytes);
  clock.Advance(1s);
  session.Run();
  ASSERT_EQ(host.reports.size(), 2u);
  EXPECT_EQ(host.reports[0].bytes + host.reports[1].bytes, 25u * 4096);
  EXPECT_EQ(host.reports[1].looksLike, "");
}

TEST(ReceiverSession, ADelayedAnswerHoldsTheMessagesBehindIt) {
  common::FakeClock clock;
  FakeHost host(clock);
  host.delayMs = 1500;
  ReceiverSession session(host, std::make_unique<FrameSplitter>(), "peer");
  session.Feed(kHeartbeat + kHeartbeat);
  ASSERT_EQ(host.decided.size(), 1u);
  EXPECT_FALSE(session.WantsInput());
  EXPECT_EQ(session.Output(), "");
  EXPECT_EQ(session.NextDueMs(), clock.NowMonotonicMs() + 1500);
  clock.Advance(1499ms);
  session.Run();
  EXPECT_EQ(session.Output(), "");
  clock.Advance(1ms);
  host.delayMs = 0;
  session.Run();
  // The first answer went out after its delay, the second message was then
  // decided (with its own arrival time) and answered at once.
  const std::string ack = "ack:" + std::to_string(kHeartbeat.size()) + ";";
  EXPECT_EQ(session.Output(), ack + ack);
  ASSERT_EQ(host.decided.size(), 2u);
  EXPECT_EQ(host.arrivals[1], host.arrivals[0]);
  EXPECT_TRUE(session.WantsInput());
}

TEST(ReceiverSession, AfterAPauseInTheReadingTheQuietSecondStartsAfresh) {
  common::FakeClock clock;
  FakeHost host(clock);
  host.delayMs = 3000;
  ReceiverSession session(host, std::make_unique<FrameSplitter>(), "peer");
  // The first message's answer is delayed, and the next one has begun.
  session.Feed(kHeartbeat + kHeartbeat.substr(0, 5));
  clock.Advance(3s);
  host.delayMs = 0;
  session.Run();
  // The rest of the second frame may be waiting unread: it is not given up yet.
  EXPECT_TRUE(host.reports.empty());
  session.Feed(kHeartbeat.substr(5));
  EXPECT_EQ(host.decided.size(), 2u);
  EXPECT_TRUE(host.reports.empty());
}

TEST(ReceiverSession, ACloseDropsWhatFollowsAndTheEndReportsWhatIsHeld) {
  common::FakeClock clock;
  FakeHost host(clock);
  host.mode = AnswerMode::kClose;
  ReceiverSession session(host, std::make_unique<FrameSplitter>(), "peer");
  session.Feed(kHeartbeat + kHeartbeat + "\n1234");
  EXPECT_TRUE(session.Closing());
  EXPECT_EQ(host.decided.size(), 1u);
  EXPECT_FALSE(session.WantsInput());
  session.End();
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0].first, "\\n1234");
}

TEST(ReceiverSession, AnOversizedMessageGoesToTheHostWithItsLimit) {
  common::FakeClock clock;
  FakeHost host(clock);
  ReceiverSession session(host, std::make_unique<SurgardSplitter>(), "peer");
  session.Feed(std::string(3000, 'x') + "\x14" + "1011           @    \x14");
  ASSERT_EQ(host.decided.size(), 2u);
  EXPECT_EQ(host.decided[0].kind, Piece::Kind::kOversized);
  EXPECT_EQ(host.decided[0].limit, SurgardSplitter::kMaxLine);
  EXPECT_EQ(host.decided[0].bytes.size(), SurgardSplitter::kMaxLine);
  EXPECT_EQ(host.decided[1].kind, Piece::Kind::kMessage);
  EXPECT_TRUE(host.reports.empty());
}

}  // namespace
}  // namespace sim
