// Forwarding through the real plugin object, links and CMS peers on
// loopback (serial mode: tavisk_serial_test.cc); every wait of the plugin
// runs on the fake clock.
#include "tavisk_fixture.h"

namespace tavisk::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Reason text the plugin reports for events it refuses as bad data: unmarshal failures, Format 0,
// step-2 payload problems and a media step that waited too long.
const std::string k305 = "Incorrect alarm event data.";
// Reason text reported once the attempts allowed by retransmissionTimes are used up.
const std::string k307 = "Exceeded the maximum retransmission times.";

class Forwarding : public TaviskFixture {};

TEST_F(Forwarding, AcknowledgedAlarmIsReportedWithTheCmsAccountForAConverterEvent) {
  auto& cms = AddReceiver();
  Configure({{"port", cms.Port()}});
  StartPlugin();
  // The message data has eleven characters, so the first two are skipped and "113001005" gives
  // code 1130, group "01" and zone "005". The device id "Cloud" is replaced by the CMS account
  // 0042.
  types::InterEventData out = NotifyOne(Event("k1", "Cloud", AlarmContent("18113001005")));

  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.EventCode, "1130");
  EXPECT_EQ(out.Reason, "");
  ASSERT_TRUE(out.SendTime.has_value());
  // Only the length of the send time is checked, since its value depends on the clock.
  EXPECT_EQ(out.SendTime->size(), 19u);

  const std::vector<Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].status, 1);
  EXPECT_EQ(notices[0].deviceId, "Cloud");  // attempts carry the device id as received
  EXPECT_EQ(notices[0].eventCode, "1130");
  // The sent line is 5 + "01" + "1" + " 18" + "0042" + "1130" + "01" + "005", with the DC4
  // terminator written out as escaped text.
  EXPECT_EQ(notices[0].content, "5011 180042113001005\\0x14");
  EXPECT_EQ(notices[1].status, 2);
  // The second notice carries the answer bytes as text, here the single ACK byte.
  EXPECT_EQ(notices[1].content, "\\0x6");
  EXPECT_EQ(notices[2].status, 3);
  EXPECT_EQ(notices[2].deviceId, "0042");  // the outcome carries the account

  const auto lines = cms.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "alarm");
  EXPECT_EQ(lines[0].compatibility, "MLR2");
  EXPECT_EQ(lines[0].account, "0042");
  // The receiver splits the code into qualifier and event, so the test checks them joined.
  EXPECT_EQ(lines[0].qualifier + lines[0].event, "1130");
  EXPECT_EQ(lines[0].error, "");
}

TEST_F(Forwarding, ClientModeNaksUseThreeAttemptsThenTheSupervisorTakesTheLinkDown) {
  // The receiver answers NAK to every line, so each attempt gets an answer and each answer counts
  // as abnormal.
  auto& cms = AddReceiver(sim::AnswerMode::kNak);
  Configure({{"port", cms.Port()}, {"retransmissionTimes", 3}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));

  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, k307);
  EXPECT_EQ(Count(cms, "alarm"), 3u);
  // 21 is the NAK byte 0x15 in the decimal form ByteList prints.
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "ack error :[21 0"));
  // A give-up after the last attempt is recorded with the same text that table-filtered events
  // get.
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "Event data filtered, Key:k, data:ABCD,"));
  // The third abnormal answer reached the limit (3): the pair is taken down.
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "NotifyConAbnormal mode:1, Transforward:0"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "client msg abnormal over max, current online:true"));
  EXPECT_FALSE(plugin_->MultiTCPClient.IsConnected());
  // Each of the three attempts gives a sent notice (1) and an answer notice (2). The closing
  // notice is 4, not the 3 that an acknowledged alarm ends with.
  EXPECT_EQ(NoticeStatuses(), (std::vector<int64_t>{1, 2, 1, 2, 1, 2, 4}));
}

// A CMS that passes the pair's probes (heartbeat lines) but refuses alarms.
struct RefusesAlarms : sim::SurgardProtocol {
  // The given mode is ignored: heartbeat lines get ACK and every other kind gets NAK.
  std::string Answer(sim::AnswerMode mode, const Message& m) const {
    return sim::SurgardProtocol::Answer(m.kind == "heartbeat" ? sim::AnswerMode::kAck : sim::AnswerMode::kNak, m);
  }
};

TEST_F(Forwarding, ClientModeWithBothLinksHasThreeAttemptsOverEach) {
  // Because the primary also refuses the heartbeat probes, the supervisor can bring up only the
  // secondary link.
  auto& primary = AddReceiver(sim::AnswerMode::kNak);  // refuses the probes too
  sim::ProtocolReceiver<RefusesAlarms> secondary(sim::ReceiverOptions{});
  std::string error;
  ASSERT_TRUE(secondary.Start(&error)) << error;
  Configure({{"port", primary.Port()}, {"secondaryEnable", true}, {"secondaryAddress", "127.0.0.1"},
             {"secondaryPort", secondary.Port()}, {"retransmissionTimes", 3}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));

  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, k307);
  // Three attempts on each link, six in all: the budget starts again on the second link.
  EXPECT_EQ(Count(primary, "alarm"), 3u);
  size_t alarms = 0;
  for (auto& m : secondary.Messages()) alarms += m.kind == "alarm";
  EXPECT_EQ(alarms, 3u);
  // Between the two runs of three the link was down: waits that used nothing up.
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "SendRecvAckWithTimout ret:2, mock waiting over"));
  plugin_.reset();  // stops before the secondary receiver goes
}

// A CMS that answers every line with 100 kB of bytes other than ACK.
struct AnswersGarbage : sim::SurgardProtocol {
  // 100 kB of 'G' holds no 0x06 byte, so the whole-buffer ACK search finds nothing.
  std::string Answer(sim::AnswerMode, const Message&) const { return std::string(100 * 1024, 'G'); }
};

TEST_F(Forwarding, GarbageInsteadOfAckIsNeverTakenForAnAcknowledgement) {
  sim::ProtocolReceiver<AnswersGarbage> cms(sim::ReceiverOptions{});
  std::string error;
  ASSERT_TRUE(cms.Start(&error)) << error;
  Configure({{"port", cms.Port()}, {"retransmissionTimes", 3}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, k307);
  // 71 is 'G' in decimal, as ByteList prints it.
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "ack error :[71 71"));
  // Refusals by garbage use up the retransmission budget but leave the plugin working.
  EXPECT_EQ(plugin_->getCurrentState(), plugin::PluginState::kWorking);
  plugin_.reset();  // stops before the CMS goes
}

TEST_F(Forwarding, ClientModeLinkDownIsRetriedWithoutUsingTheBudget) {
  // Nothing listens on this port yet, so the client link cannot connect.
  const int port = testing_support::FreeLoopbackPort();
  Configure({{"port", port}, {"retransmissionTimes", 3}});
  StartPlugin();
  std::vector<std::optional<types::InterEventData>> in{Event("k", "ABCD", AlarmContent())};
  std::string reply;
  std::atomic<bool> notified{false};
  // Notify blocks until the event ends, so it runs on its own thread while the test moves the
  // clock.
  std::thread notify([&] {
    reply = plugin_->Notify(types::json::Encode(in)).reply;
    notified = true;
  });
  // Twenty response time-outs: none counts while no link is connected.
  EXPECT_FALSE(Until([&] { return notified.load(); }, seconds(20)));
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "SendRecvAckWithTimout ret:2, mock waiting over"));
  // No abnormal answer was counted while the link was down.
  EXPECT_EQ(plugin_->getMsgAbnormalCount(), 0);

  // The supervisor brings the CMS back; the next attempt goes out.
  auto& cms = AddReceiver(sim::AnswerMode::kAck, port);
  // Five fake minutes give the supervisor time to reconnect to the new receiver.
  EXPECT_TRUE(Until([&] { return notified.load(); }, minutes(5)));
  notify.join();
  EXPECT_EQ(Decode(reply).Status, 1);
  EXPECT_EQ(Count(cms, "alarm"), 1u);
}

TEST_F(Forwarding, ServerModeNaksUseNPlusOneAttemptsAndTheLimitDropsTheCms) {
  const int port = testing_support::FreeLoopbackPort();
  // Mode 1 makes the plugin listen on the port, and the simulated CMS dials in.
  Configure({{"transforwardMode", 1}, {"port", port}, {"retransmissionTimes", 3}});
  StartPlugin();
  auto& cms = AddDialingCms(port, sim::AnswerMode::kNak);
  // Port state 1 means listening with nobody connected; 2 means the dialing CMS is connected.
  ASSERT_TRUE(Until([&] { return protocol_->TCPServer.GetPortState() == 2; }));
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));

  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, k307);
  // Server mode allows retransmissionTimes + 1 attempts: 3 + 1 = 4.
  EXPECT_EQ(Count(cms, "alarm"), 4u);
  // The third abnormal answer dropped the CMS; it dialed again for the fourth.
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "NotifyConAbnormal mode:1, Transforward:1"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "Reset server Cons"));
  // A second session shows that the CMS was dropped and dialed again.
  EXPECT_GE(cms.Sessions(), 2);
}

TEST_F(Forwarding, AlwaysAgainstASilentCmsEndsOnlyWithStopAndWithoutResult) {
  const int port = testing_support::FreeLoopbackPort();
  // -1 lifts the retransmission limit, so only a stop can end the event.
  Configure({{"transforwardMode", 1}, {"port", port}, {"retransmissionTimes", -1}});
  StartPlugin();
  auto& cms = AddDialingCms(port, sim::AnswerMode::kSilent);
  ASSERT_TRUE(Until([&] { return protocol_->TCPServer.GetPortState() == 2; }));
  types::InterEventData out =
      NotifyUntilStopped(Event("k", "ABCD", AlarmContent()), [&] { return Count(cms, "alarm") >= 2; });
  EXPECT_FALSE(out.Status.has_value());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "msg sendLoop fail, Key:k"));
  // No k307 reason is recorded, because the limit was never reached.
  EXPECT_FALSE(log_.Contains(k307));
  EXPECT_EQ(NoticeStatuses().back(), 1);  // no outcome notice
  plugin_.reset();
}

TEST_F(Forwarding, StopEndsAWaitWithinASecond) {
  auto& cms = AddReceiver(sim::AnswerMode::kNak);
  // A 60-second response time-out makes the stop land inside a long wait.
  Configure({{"port", cms.Port()}, {"retransmissionTimes", -1}, {"responseTimeout", 60}});
  StartPlugin();
  std::vector<std::optional<types::InterEventData>> in{Event("k", "ABCD", AlarmContent())};
  std::atomic<bool> notified{false};
  std::thread notify([&] {
    (void)plugin_->Notify(types::json::Encode(in));
    notified = true;
  });
  // In the 60-second wait after the first refusal.
  ASSERT_TRUE(Until([&] { return log_.Contains("ack error :"); }));
  // Waiting for the plugin thread to sleep on the fake clock makes sure the stop arrives during
  // the wait and not before it.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  plugin_->setCurrentState(plugin::PluginState::kStopping);
  const int64_t stopped = clock_.NowMonotonicMs();
  ASSERT_TRUE(Until([&] { return notified.load(); }, minutes(1)));
  notify.join();
  // The wait notices the stop within one fake second, not the full 60.
  EXPECT_LE(clock_.NowMonotonicMs() - stopped, 1'000);
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "pluging stoped, break looping"));
  // Puts back the state that was set by hand rather than through Stop.
  plugin_->setCurrentState(plugin::PluginState::kWorking);
}

TEST_F(Forwarding, StoppedPluginRefusesEvents) {
  // No StartPlugin call, so the plugin is still stopped.
  Configure();
  types::InterEventData out = NotifyOne(Event("k9", "ABCD", AlarmContent()));
  EXPECT_FALSE(out.Status.has_value());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin stoped, not handle event:k9"));
}

TEST_F(Forwarding, EventsThatAreNotSent) {
  auto& cms = AddReceiver();
  // alarms=false switches the alarm class off, so table rows of that class are filtered.
  Configure({{"port", cms.Port()}}, "0042", /*alarms=*/false);
  StartPlugin();
  struct Case {
    const char* name;
    types::InterEventData event;
    std::optional<std::string> reason;
    const char* record;
  };
  // Refusals as bad data give reason k305. Refusals for message data or the table give an empty
  // reason. Every case ends with status 3.
  const Case cases[] = {
      {"no content, no alarm id", Event("bad", "ABCD", std::nullopt), k305,
       "Event data Unmarshal failed, Key:bad"},
      {"content not JSON", Event("bad", "ABCD", "{oops"), k305, "Event data Unmarshal failed, Key:bad"},
      {"message data of 10 characters", Event("bad", "ABCD", AlarmContent("1130010050")), "",
       "invaild message data:1130010050"},
      {"code not in the table", Event("bad", "ABCD", AlarmContent("199901005")), "",
       "Event data filtered, Key:bad, data:ABCD"},
      {"disabled row", Event("bad", "ABCD", AlarmContent("130101005")), "", "Event data filtered, Key:bad"},
      {"class switched off", Event("bad", "ABCD", AlarmContent("113001005")), "", "Event data filtered, Key:bad"},
      {"Format 0", Event("bad", "ABCD", AlarmContent("160201005", 0)), k305, "invaild msg filtered,  Key:bad"},
      {"step-2 payload with step 1", Event("bad", "ABCD", AlarmContent("160201005"), MediaStep(1)), k305,
       "Event step2 data invaild, Key:bad"},
      {"undecodable step-2 payload", Event("bad", "ABCD", AlarmContent("160201005"), "[1"), k305,
       "Event data Unmarshal failed, Key:bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log makes each case's record come only from its own event.
    log_.Clear();
    types::InterEventData out = NotifyOne(c.event);
    EXPECT_EQ(out.Status, 3);
    EXPECT_EQ(out.Reason, c.reason);
    EXPECT_TRUE(log_.Contains(applog::Category::kError, c.record));
  }
  EXPECT_TRUE(cms.Messages().empty());
  // A test report passes with every class switched off.
  EXPECT_EQ(NotifyOne(Event("ok", "ABCD", AlarmContent("160201005"))).Status, 1);
}

TEST_F(Forwarding, MediaStepAheadOfItsAlarmWaitsUpTo300Seconds) {
  auto& cms = AddReceiver();
  Configure({{"port", cms.Port()}});
  StartPlugin();
  // Shape C: kept, then ignored while young, then refused once 300 s old;
  // only the test moves the clock here.
  EXPECT_FALSE(NotifyOneNow(Event("m", "ABCD", std::nullopt, MediaStep(2))).Status.has_value());
  // A media step-2 event without content is stored in PicVideoMsgMap and gets no status yet.
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "after insert, map len:1"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "insertMsg picvideo Msg stp2, Key:m"));
  clock_.Advance(seconds(299));
  EXPECT_FALSE(NotifyOneNow(Event("m", "ABCD", std::nullopt, MediaStep(2))).Status.has_value());
  // Now the stored entry is exactly 300 s old, which reaches the limit.
  clock_.Advance(seconds(1));
  types::InterEventData late = NotifyOneNow(Event("m", "ABCD", std::nullopt, MediaStep(2)));
  EXPECT_EQ(late.Status, 3);
  EXPECT_EQ(late.Reason, k305);
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "picvideo stp2 wait step1 timout"));
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 1u);  // the entry stays

  // Shape A: the alarm with its media outcome takes the entry out and is sent.
  types::InterEventData both = NotifyOne(Event("m", "ABCD", AlarmContent(), MediaStep(2)));
  EXPECT_EQ(both.Status, 1);
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 0u);
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "after delete, map len:0"));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "pic or video upCloud ok, msg sendLoop OK, Key:m"));
  EXPECT_EQ(Count(cms, "alarm"), 1u);

  // Shape A without a pending entry still sends.
  log_.Clear();
  EXPECT_EQ(NotifyOne(Event("n", "ABCD", AlarmContent(), MediaStep(2))).Status, 1);
  // With no pending entry for the key, only a record is written and the alarm still goes out.
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "not in map, step err Key:n"));
}

TEST_F(Forwarding, LocallyStoredMediaOutcomesOnlyClearTheTable) {
  auto& cms = AddReceiver();
  Configure({{"port", cms.Port()}});
  StartPlugin();
  (void)NotifyOne(Event("m", "ABCD", std::nullopt, MediaStep(2)));
  types::InterEventData local = Event("m", "ABCD", AlarmContent(), MediaStep(2));
  // With a local status set (here -6), the event only removes the pending entry and is not sent.
  local.LocalStatus = -6;
  EXPECT_FALSE(NotifyOne(local).Status.has_value());
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 0u);
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "remove in map, Key:m"));
  local.Content.reset();  // shape C with a local status: nothing at all
  EXPECT_FALSE(NotifyOne(local).Status.has_value());
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 0u);
  EXPECT_TRUE(cms.Messages().empty());
}

TEST_F(Forwarding, StartClearsPendingEntriesOlderThan300Seconds) {
  Configure({{"port", testing_support::FreeLoopbackPort()}});
  StartPlugin();
  (void)NotifyOne(Event("old", "ABCD", std::nullopt, MediaStep(2)));
  // "old" is stored at 0 s and "young" at 200 s.
  clock_.Advance(seconds(200));
  (void)NotifyOne(Event("young", "ABCD", std::nullopt, MediaStep(2)));
  Drive([&] { (void)plugin_->Stop(""); });
  // At restart, "old" is 301 s old (past 300) and "young" is 101 s old, so only "old" is cleared.
  clock_.Advance(seconds(101));
  StartPlugin();
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "clear msg:old"));
  EXPECT_FALSE(log_.Contains("clear msg:young"));
  EXPECT_EQ(plugin_->PicVideoMsgMap.size(), 1u);
}

}  // namespace
}  // namespace tavisk::testing
