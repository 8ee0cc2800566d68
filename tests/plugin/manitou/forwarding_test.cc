// Alarm forwarding and heartbeats through the real plugin object, link
// supervisor and loopback receivers; every wait of the plugin runs on the
// fake clock.
#include "link/scripted_receiver.h"
#include "manitou_fixture.h"

namespace manitou::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// k305 and k307 are the exact Reason texts the tests expect: k305 for event data that cannot be
// read, k307 once the retransmissions are used up.
const std::string k305 = "Incorrect alarm event data.";
const std::string k307 = "Exceeded the maximum retransmission times.";

// One alarm to an acknowledging receiver. The event comes back with Status 1, no Reason and a
// 19-character SendTime. Three notices follow with statuses 1, 2 and 3 in that order; the first
// carries the outgoing packet and the second the receiver's Ack. The message data "18113001015"
// reaches the receiver as event 1130, area 01 and zone 015, with packet ID "ABCD" taken from the
// event's account and line "1".
TEST_F(ManitouTest, AcknowledgedAlarmIsReportedForwarded) {
  auto& rx = AddReceiver();
  Configure(rx.Port());
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k1", "ABCD", AlarmContent("18113001015")));

  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.EventCode, "1130");
  EXPECT_EQ(out.Reason, "");
  ASSERT_TRUE(out.SendTime.has_value());
  EXPECT_EQ(out.SendTime->size(), 19u);

  std::vector<Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].status, 1);
  EXPECT_EQ(notices[0].eventCode, "1130");
  // rfind with position 0 returning 0 is a starts-with test: the first notice must begin with the
  // framed XML packet header.
  EXPECT_EQ(notices[0].content.rfind("\\0x2<?xml version=\"1.0\"?><Packet ID=\"ABCD\" Line=\"1\">", 0), 0u)
      << notices[0].content;
  EXPECT_EQ(notices[1].status, 2);
  EXPECT_NE(notices[1].content.find("<Ack><RawNo>"), std::string::npos);
  EXPECT_EQ(notices[2].status, 3);

  auto alarms = Kind(rx, "alarm");
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].id, "ABCD");
  EXPECT_EQ(alarms[0].line, "1");
  EXPECT_EQ(alarms[0].evType, "CID");
  EXPECT_EQ(alarms[0].event, "1130");
  EXPECT_EQ(alarms[0].area, "01");
  EXPECT_EQ(alarms[0].zone, "015");
  // The packet date is checked against the fixture's fixed event time, not the clock.
  EXPECT_EQ(alarms[0].date, PacketDate(kEventUtc));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "make Msg:"));
}

// Account "Converter_Primary" goes out as ID "9999", while another account such as "cloud" is sent
// unchanged. An empty lineNum setting gives an empty Line attribute.
TEST_F(ManitouTest, ConverterRaisedEventCarriesTheAccountAndEmptyLine) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"lineNum", ""}});
  StartPlugin();
  EXPECT_EQ(NotifyOne(Event("k2", "Converter_Primary", AlarmContent())).Status, 1);
  EXPECT_EQ(NotifyOne(Event("k3", "cloud", AlarmContent())).Status, 1);
  auto alarms = Kind(rx, "alarm");
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].id, "9999");
  EXPECT_EQ(alarms[0].line, "");
  EXPECT_EQ(alarms[1].id, "cloud");
}

TEST_F(ManitouTest, EventsThatAreNotSent) {
  auto& rx = AddReceiver();
  Configure(rx.Port());
  StartPlugin();
  struct Case {
    const char* name;
    std::optional<std::string> content;
    int32_t status;
    std::string reason;
    const char* log;
  };
  // Every case is sent under key "bad" and ends with Status 3. Unreadable JSON, Format 0 and empty
  // MessageData give Reason k305. Bad length, an unknown code and filtered rows give an empty
  // Reason. The 10- and 12-character data are refused, while the 9- and 11-character forms used
  // elsewhere pass.
  const Case cases[] = {
      {"no content, no alarmId", std::nullopt, 3, k305, "Event data Unmarshal failed, Key:bad"},
      {"content not JSON", "{oops", 3, k305, "Event data Unmarshal failed, Key:bad"},
      {"Format 0", R"({"Format":0,"MessageData":"113001015"})", 3, k305,
       "invaild msg filtered,  Key:bad"},
      {"no message data", R"({"Format":1,"MessageData":""})", 3, k305, "invaild msg filtered,  Key:bad"},
      {"message data of 10 characters", AlarmContent("1130010150"), 3, "",
       "invaild message data:1130010150"},
      {"message data of 12 characters", AlarmContent("113001015000"), 3, "",
       "invaild message data:113001015000"},
      {"code not in the table", AlarmContent("199901015"), 3, "", "get CID fail, 1999"},
      {"row disabled", AlarmContent("130101015"), 3, "", "Event data filtered, Key:bad"},
      {"class not forwarded", AlarmContent("130201015"), 3, "", "Event data filtered, Key:bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case so that Contains sees only that case's lines.
    log_.Clear();
    types::InterEventData out = NotifyOne(Event("bad", "ABCD", c.content));
    EXPECT_EQ(out.Status, c.status);
    EXPECT_EQ(out.Reason, c.reason);
    EXPECT_TRUE(log_.Contains(applog::Category::kError, c.log));
  }
  // None of the nine refused events may reach the receiver.
  EXPECT_TRUE(Kind(rx, "alarm").empty());
  // A test report passes whatever the rules say.
  EXPECT_EQ(NotifyOne(Event("test", "ABCD", AlarmContent("160201000"))).Status, 1);
}

// Without StartPlugin, Notify hands the event back with no Status at all and logs its key.
TEST_F(ManitouTest, StoppedPluginLeavesEventsUntouched) {
  auto& rx = AddReceiver();
  Configure(rx.Port());
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  EXPECT_FALSE(out.Status.has_value());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin stoped, not handle event:k"));
}

// With zero retransmissions no attempt is made: Status 3 with k307, nothing on the wire, and a
// single notice with status 4.
TEST_F(ManitouTest, NoRetransmissionsFailsWithoutSending) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"retransmissionTimes", 0}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, k307);
  EXPECT_TRUE(rx.Messages().empty());
  EXPECT_EQ(NoticeStatuses(), std::vector<int64_t>{4});
}

// A silent receiver with a one-second response timeout costs one alarm copy per retransmission, so
// two copies go out before k307. The two unanswered attempts also count as abnormal answers.
TEST_F(ManitouTest, TwoSilentAttemptsUseUpTwoRetransmissions) {
  auto& rx = AddReceiver(sim::AnswerMode::kSilent);
  Configure(rx.Port(), {{"retransmissionTimes", 2}, {"responseTimeout", 1}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, k307);
  EXPECT_EQ(Kind(rx, "alarm").size(), 2u);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "Event data filtered, Key:k"));
  // Two abnormal answers reach the limit of 2: the link is taken down.
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "client msg abnormal over max, current online:true"));
  EXPECT_FALSE(plugin_->MultiTCPClient.IsConnected());
}

// Answers that hold "ACK" or "ack" but not "Ack" are no acknowledgement.
class AckAnswer : public ManitouTest, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

// The ScriptedReceiver answers every message with the parameter's text. With two retransmissions,
// a refused answer leads to two messages and k307, while an accepted one stops after the first.
TEST_P(AckAnswer, OnlyCaseSensitiveAckAcknowledges) {
  linktest::ScriptedReceiver rx;
  rx.SetMode(linktest::ScriptedReceiver::Mode::kAnswer, GetParam().first);
  Configure(rx.Port(), {{"retransmissionTimes", 2}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  if (GetParam().second) {
    EXPECT_EQ(out.Status, 1);
    EXPECT_EQ(rx.Messages().size(), 1u);
  } else {
    EXPECT_EQ(out.Status, 3);
    EXPECT_EQ(out.Reason, k307);
    EXPECT_EQ(rx.Messages().size(), 2u);
    EXPECT_TRUE(log_.Contains(applog::Category::kError, std::string("ack error :") + GetParam().first));
  }
}

// "xAcknowledgedx" shows that "Ack" anywhere in the answer is enough; a Nak element is refused
// like "ACK" and "ack".
INSTANTIATE_TEST_SUITE_P(Answers, AckAnswer,
                         ::testing::Values(std::make_pair("ACK", false), std::make_pair("ack", false),
                                           std::make_pair("<Nak Index=\"1\" Code=\"10\"/>", false),
                                           std::make_pair("xAcknowledgedx", true)));

// After rx.Stop every connection attempt fails. Notify does not finish within 30 s of fake time,
// and the failed attempts are logged without counting as retransmissions, which is why "Event data
// filtered" is absent.
TEST_F(ManitouTest, FailedConnectionsDoNotUseUpRetransmissions) {
  auto& rx = AddReceiver();
  // Per-message connections: the start proves the receiver, then it goes away.
  Configure(rx.Port(), {{"retransmissionTimes", 2}, {"connectionType", 1}});
  StartPlugin();
  rx.Stop();
  std::vector<std::optional<types::InterEventData>> in{Event("k", "ABCD", AlarmContent())};
  std::string reply;
  std::atomic<bool> notified{false};
  // Notify blocks, so it runs on its own thread while the test thread moves the fake clock with
  // AdvanceUntil.
  std::thread notify([&] {
    reply = plugin_->Notify(types::json::Encode(in)).reply;
    notified = true;
  });
  EXPECT_FALSE(AdvanceUntil([&] { return notified.load(); }, seconds(30)));
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "SendRecvAckWithTimout ret:3, mock waiting over"));
  EXPECT_FALSE(log_.Contains("Event data filtered"));

  // Only Stop ends the blocked send. The reply then holds the event with no Status, and the
  // sendLoop failure is logged for key k.
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    (void)plugin_->Stop("");
    stopped = true;
  });
  // Five minutes of fake time is the budget for both the notify and stop threads to finish.
  EXPECT_TRUE(AdvanceUntil([&] { return notified && stopped; }, std::chrono::minutes(5)));
  notify.join();
  stop.join();
  std::vector<std::optional<types::InterEventData>> out;
  std::string error;
  ASSERT_TRUE(types::json::Decode(reply, &out, &error)) << error;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0]->Status.has_value());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "msg sendLoop fail, Key:k"));
}

// The primary NAKs all three attempts. Reaching the abnormal-answer limit switches the link to the
// secondary, which acknowledges the fourth copy; afterwards the current link reports linkType 2.
TEST_F(ManitouTest, AbnormalAnswersFailOverToTheSecondary) {
  auto& primary = AddReceiver(sim::AnswerMode::kNak);
  auto& secondary = AddReceiver();
  Configure(primary.Port(), {{"retransmissionTimes", 3},
                             {"secondaryEnable", true},
                             {"secondaryAddress", "127.0.0.1"},
                             {"secondaryPort", secondary.Port()}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(Kind(primary, "alarm").size(), 3u);
  EXPECT_EQ(Kind(secondary, "alarm").size(), 1u);
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "client msg abnormal over max"));
  EXPECT_EQ(plugin_->MultiTCPClient.GetCurrentConInfo().linkType, 2);
}

// Three heartbeats within 65 s at a 30 s interval needs one soon after start plus one every 30 s.
// Acknowledged heartbeats leave the link connected.
TEST_F(ManitouTest, HeartbeatEveryIntervalWhileAcknowledged) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"heartbeatEnable", true}, {"interval", 30}});
  StartPlugin();
  EXPECT_TRUE(AdvanceUntil([&] { return Kind(rx, "heartbeat").size() >= 3; }, seconds(65)));
  EXPECT_FALSE(log_.Contains("HB over max retry"));
  EXPECT_TRUE(plugin_->MultiTCPClient.IsConnected());
}

// NAKed heartbeats reach the limit of three within 10 s, so retries do not wait out the 30 s
// interval. Exactly three are sent, the link then drops, and "handleHB err" is logged within a
// further 40 s.
TEST_F(ManitouTest, ThreeFailedHeartbeatsTakeTheLinkDown) {
  auto& rx = AddReceiver(sim::AnswerMode::kNak);
  Configure(rx.Port(), {{"heartbeatEnable", true}, {"interval", 30}});
  StartPlugin();
  EXPECT_TRUE(AdvanceUntil([&] { return log_.Contains(applog::Category::kError, "HB over max retry"); },
                           seconds(10)));
  EXPECT_EQ(Kind(rx, "heartbeat").size(), 3u);
  // The line comes right before the link is taken down.
  EXPECT_TRUE(AdvanceUntil([&] { return !plugin_->MultiTCPClient.IsConnected(); }, seconds(1)));
  EXPECT_TRUE(AdvanceUntil([&] { return log_.Contains(applog::Category::kError, "handleHB err"); },
                           seconds(40)));
}

// This advances 40 s of fake time in 100 ms steps with a predicate that is never true, covering a
// full 30 s interval; nothing may reach the receiver.
TEST_F(ManitouTest, HeartbeatsOffSendNothing) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"heartbeatEnable", false}, {"interval", 30}});
  StartPlugin();
  clock_.AdvanceUntil([] { return false; }, milliseconds(100), seconds(40));
  EXPECT_TRUE(rx.Messages().empty());
}

}  // namespace
}  // namespace manitou::testing
