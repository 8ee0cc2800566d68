// Forwarding through the real plugin object, link supervisor and loopback
// receivers; every wait of the plugin runs on the fake clock.
#include <set>

#include "link/scripted_receiver.h"
#include "pomerin_fixture.h"

namespace pomerin::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<sim::Dc09Message> Alarms(const sim::Dc09Receiver& rx) {
  std::vector<sim::Dc09Message> out;
  for (auto& m : rx.Messages()) {
    if (m.id != "NULL") out.push_back(m);
  }
  return out;
}

size_t Heartbeats(const sim::Dc09Receiver& rx) {
  size_t n = 0;
  for (auto& m : rx.Messages()) n += m.id == "NULL";
  return n;
}

TEST_F(PomerinTest, AcknowledgedEventIsReportedForwarded) {
  auto& rx = AddReceiver();
  Configure(rx.Port());
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k1", "ABCD", AlarmContent()));

  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.EventCode, "E130");
  EXPECT_EQ(out.Reason, "");
  ASSERT_TRUE(out.SendTime.has_value());
  EXPECT_EQ(out.SendTime->size(), 19u);

  std::vector<Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].status, 1);
  EXPECT_EQ(notices[0].eventCode, "E130");
  EXPECT_NE(notices[0].content.find("\"ADM-CID\"0001L0#ABCD[#ABCD|E130 01 015]_14:05:09,03-21-2024"),
            std::string::npos);
  EXPECT_EQ(notices[1].status, 2);
  EXPECT_NE(notices[1].content.find("\"ACK\"0001L0#ABCD[]"), std::string::npos);
  EXPECT_EQ(notices[2].status, 3);

  auto alarms = Alarms(rx);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_TRUE(alarms[0].crcOk && alarms[0].lenOk);
  EXPECT_EQ(alarms[0].data, "[#ABCD|E130 01 015]");
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "pic or video upCloud ok, msg sendLoop OK, Key:k1"));
}

TEST_F(PomerinTest, SiaDcsForConverterRaisedEventUsesCmsAccount) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"idToken", "DCS"}, {"reciverNumEnable", true}, {"reciverNum", "1a"},
                        {"lineNum", "2"}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k2", "Converter", AlarmContent("18113001015")));
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.EventCode, "BA");
  auto alarms = Alarms(rx);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].id, "SIA-DCS");
  EXPECT_EQ(alarms[0].account, "1234");
  EXPECT_EQ(alarms[0].rcv, "1A");
  EXPECT_EQ(alarms[0].line, "2");
  EXPECT_EQ(alarms[0].data, "[#1234|Nri0001/BA015]");
}

TEST_F(PomerinTest, ReportedCodeFollowsTheFrameForAnyTokenButDcs) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"idToken", ""}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k3", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.EventCode, "E130");
  auto alarms = Alarms(rx);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].id, "ADM-CID");
}

struct RejectCase {
  const char* name;
  const char* idToken;
  std::optional<std::string> content;
  int32_t status;
  std::string reason;
  const char* log;
};

class Rejections : public PomerinTest {
 protected:
  void Run(const RejectCase* cases, size_t n) {
    auto& rx = AddReceiver();
    Configure(rx.Port(), {{"idToken", cases[0].idToken}});
    StartPlugin();
    for (size_t i = 0; i < n; ++i) {
      const RejectCase& c = cases[i];
      SCOPED_TRACE(c.name);
      log_.Clear();
      types::InterEventData out = NotifyOne(Event("bad", "ABCD", c.content));
      EXPECT_EQ(out.Status, c.status);
      EXPECT_EQ(out.Reason, c.reason);
      EXPECT_TRUE(log_.Contains(applog::Category::kError, c.log));
    }
    EXPECT_TRUE(Alarms(rx).empty());
  }
};

const std::string k305 = "Incorrect alarm event data.";

TEST_F(Rejections, ContactIdEventsThatAreNotSent) {
  const RejectCase cases[] = {
      {"no content, no alarmId", "ContactID", std::nullopt, 3, k305,
       "Event data Unmarshal failed, Key:bad"},
      {"content not JSON", "ContactID", "{oops", 3, k305,
       "Event data Unmarshal failed, Key:bad, content:{oops"},
      {"Format 0", "ContactID", R"({"Format":0,"MessageData":"113001015"})", 3, k305,
       "invaild msg filtered,  Key:bad"},
      {"message data of 10 characters", "ContactID", AlarmContent("1130010150"), 3, "",
       "invaild message data:1130010150"},
      {"code not in the table", "ContactID", AlarmContent("199901015"), 3, "",
       "GetEventCodeDetail fail, data:199901015"},
      {"row disabled", "ContactID", AlarmContent("130101015"), 3, "", "CodeDetail type:1, enable:0"},
  };
  Run(cases, std::size(cases));
}

TEST_F(Rejections, SiaDcsEventsThatAreNotSent) {
  const RejectCase cases[] = {
      {"qualifier 6", "DCS", AlarmContent("613001015"), 3, k305, "invaild msg filtered, Key:bad"},
      {"no DCS code", "DCS", AlarmContent("114001015"), 3, "", "null code,,E140"},
  };
  Run(cases, std::size(cases));
}

TEST_F(PomerinTest, NoRetransmissionsFailsAtOnce) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"retransmissionTimes", 0}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, "Exceeded the maximum retransmission times.");
  EXPECT_TRUE(Alarms(rx).empty());
  EXPECT_EQ(NoticeStatuses(), std::vector<int64_t>{4});
}

TEST_F(PomerinTest, SilentReceiverUsesThreeCyclesThenFailsOver) {
  auto& rx = AddReceiver(sim::AnswerMode::kSilent);
  Configure(rx.Port(), {{"retransmissionTimes", 3}, {"responseTimeout", 1}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));

  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason, "Exceeded the maximum retransmission times.");
  auto alarms = Alarms(rx);
  ASSERT_EQ(alarms.size(), 3u);
  std::set<std::string> seqs;
  for (auto& m : alarms) seqs.insert(m.seq);
  EXPECT_EQ(seqs, (std::set<std::string>{"0001", "0002", "0003"}));  // built anew each cycle
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "client msg abnormal over max, current online:true"));
  EXPECT_TRUE(log_.Contains("SendRecvAckWithTimout max, main:3, back:0"));
  EXPECT_FALSE(plugin_->MultiTCPClient.IsConnected());
}

TEST_F(PomerinTest, LinkDownUsesNoRetransmissionsUntilStop) {
  int port = 0;
  {
    sim::Dc09Receiver probe({});
    std::string error;
    ASSERT_TRUE(probe.Start(&error));
    port = probe.Port();
  }  // closed again: no receiver listens
  Configure(port, {{"retransmissionTimes", 3}, {"responseTimeout", 1}});
  StartPlugin();
  std::vector<std::optional<types::InterEventData>> in{Event("k", "ABCD", AlarmContent())};
  std::string reply;
  std::atomic<bool> notified{false};
  std::thread notify([&] {
    reply = plugin_->Notify(types::json::Encode(in)).reply;
    notified = true;
  });
  // Twenty response time-outs: none of them counts while no link is connected.
  EXPECT_FALSE(clock_.AdvanceUntil([&] { return notified.load(); }, milliseconds(100), seconds(20)));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "SendRecvAckWithTimout ret:2, mock waiting over"));
  EXPECT_FALSE(log_.Contains("SendRecvAckWithTimout max"));
  EXPECT_EQ(plugin_->getMsgAbnormalCount(), 0);

  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    (void)plugin_->Stop("");
    stopped = true;
  });
  EXPECT_TRUE(clock_.AdvanceUntil([&] { return notified && stopped; }, milliseconds(100),
                                  std::chrono::hours(1)));
  notify.join();
  stop.join();
  std::vector<std::optional<types::InterEventData>> out;
  std::string error;
  ASSERT_TRUE(types::json::Decode(reply, &out, &error)) << error;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0]->Status.has_value());  // stopped: no result
  plugin_.reset();
}

TEST_F(PomerinTest, UnlimitedRetriesAgainstNakUntilStop) {
  auto& rx = AddReceiver(sim::AnswerMode::kNak);
  Configure(rx.Port(), {{"retransmissionTimes", -1}, {"responseTimeout", 1}});
  StartPlugin();
  std::vector<std::optional<types::InterEventData>> in{Event("k", "ABCD", AlarmContent())};
  std::string reply;
  std::atomic<bool> notified{false};
  std::thread notify([&] {
    reply = plugin_->Notify(types::json::Encode(in)).reply;
    notified = true;
  });
  EXPECT_TRUE(clock_.AdvanceUntil([&] { return Alarms(rx).size() >= 3; }, milliseconds(100),
                                  std::chrono::hours(1)));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    (void)plugin_->Stop("");
    stopped = true;
  });
  EXPECT_TRUE(clock_.AdvanceUntil([&] { return notified && stopped; }, milliseconds(100),
                                  std::chrono::hours(1)));
  notify.join();
  stop.join();

  std::vector<std::optional<types::InterEventData>> out;
  std::string error;
  ASSERT_TRUE(types::json::Decode(reply, &out, &error)) << error;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0]->Status.has_value());  // stopped: no result
  std::set<std::string> seqs;
  for (auto& m : Alarms(rx)) seqs.insert(m.seq);
  EXPECT_EQ(seqs.size(), Alarms(rx).size());
  EXPECT_TRUE(log_.Contains("ack error :"));
  EXPECT_TRUE(log_.Contains("pic or video upCloud ok, msg sendLoop fail, Key:k"));
  plugin_.reset();
}

TEST_F(PomerinTest, FailsOverToSecondaryAndBack) {
  int primaryPort = 0;
  {
    sim::Dc09Receiver probe({});
    std::string error;
    ASSERT_TRUE(probe.Start(&error));
    primaryPort = probe.Port();
  }  // closed again: the primary is down
  auto& secondary = AddReceiver();
  Configure(primaryPort, {{"secondaryEnable", true}, {"secondaryAddress", "127.0.0.1"},
                          {"secondaryPort", secondary.Port()}});
  StartPlugin();
  EXPECT_FALSE(plugin_->MultiTCPClient.IsConnected());

  types::InterEventData out = NotifyOne(Event("k1", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(Alarms(secondary).size(), 1u);
  EXPECT_EQ(plugin_->MultiTCPClient.GetCurrentConInfo().linkType, 2);
  EXPECT_NE(plugin_->GetConStateInfo("").reply.find(std::to_string(secondary.Port()) + " succeeded"),
            std::string::npos);

  auto& primary = AddReceiver(sim::AnswerMode::kAck, primaryPort);
  EXPECT_TRUE(clock_.AdvanceUntil(
      [&] {
        auto info = plugin_->MultiTCPClient.GetCurrentConInfo();
        return info.connected && info.linkType == 1;
      },
      milliseconds(100), std::chrono::minutes(5)));
  out = NotifyOne(Event("k2", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(Alarms(primary).size(), 1u);
  EXPECT_EQ(Alarms(secondary).size(), 1u);
}

TEST_F(PomerinTest, HeartbeatEveryIntervalWhileAnswered) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"heartbeatEnable", true}, {"interval", 60}});
  StartPlugin();
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return Heartbeats(rx) >= 1; }, milliseconds(100),
                                  std::chrono::minutes(1)));
  const int64_t first = clock_.NowMonotonicMs();
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return Heartbeats(rx) >= 2; }, milliseconds(100),
                                  std::chrono::minutes(5)));
  const int64_t gap = clock_.NowMonotonicMs() - first;
  EXPECT_GE(gap, 59'000);
  EXPECT_LE(gap, 62'000);
  auto messages = rx.Messages();
  EXPECT_EQ(messages[0].data, "[]");
  EXPECT_EQ(messages[0].account, "1234");
  EXPECT_FALSE(log_.Contains("handleHB err"));
}

TEST_F(PomerinTest, ChangedIntervalEndsTheWaitAndSendsAtOnce) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"heartbeatEnable", true}, {"interval", 600}});
  StartPlugin();
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return Heartbeats(rx) >= 1; }, milliseconds(100),
                                  std::chrono::minutes(1)));
  clock_.Advance(seconds(5));
  Configure(rx.Port(), {{"heartbeatEnable", true}, {"interval", 30}});
  const int64_t changed = clock_.NowMonotonicMs();
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return Heartbeats(rx) >= 2; }, milliseconds(100),
                                  std::chrono::minutes(5)));
  EXPECT_LE(clock_.NowMonotonicMs() - changed, 2'000);
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "HB changed"));
}

TEST_F(PomerinTest, HeartbeatWithoutAckGivesUpAfterThreeAttempts) {
  auto& rx = AddReceiver(sim::AnswerMode::kNak);
  Configure(rx.Port(), {{"heartbeatEnable", true}, {"interval", 30}});
  StartPlugin();
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return log_.Contains("HB over max retry"); },
                                  milliseconds(100), std::chrono::minutes(1)));
  EXPECT_EQ(Heartbeats(rx), 3u);
  std::set<std::string> seqs;
  for (auto& m : rx.Messages()) seqs.insert(m.seq);
  EXPECT_EQ(seqs.size(), 1u);  // the same message every attempt
  // The link is reported down after the give-up is logged, on the plugin's
  // thread: waited for, within the interval before the next heartbeat.
  EXPECT_TRUE(clock_.AdvanceUntil([&] { return log_.Contains("notify abnormal"); }, milliseconds(100),
                                  seconds(10)));
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return log_.Contains("handleHB err"); }, milliseconds(100),
                                  std::chrono::minutes(1)));
}

TEST_F(PomerinTest, StopDuringTheWaitAfterAFailedHeartbeatEndsTheTaskAtOnce) {
  auto& rx = AddReceiver(sim::AnswerMode::kNak);
  Configure(rx.Port(), {{"heartbeatEnable", true}, {"interval", 30}});
  StartPlugin();
  ASSERT_TRUE(clock_.AdvanceUntil([&] { return log_.Contains("HB over max retry"); },
                                  milliseconds(100), std::chrono::minutes(1)));
  Drive([&] { (void)plugin_->Stop(""); });
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "STATE_STOPED handleHB leave!"));
  EXPECT_FALSE(log_.Contains("handleHB err"));
}

TEST_F(PomerinTest, EncryptedEventDecryptsAtTheReceiver) {
  const std::string keyHex = "000102030405060708090A0B0C0D0E0F";
  std::string key;
  ASSERT_TRUE(common::HexDecode(keyHex, &key));
  auto& rx = AddReceiver(sim::AnswerMode::kAck, 0, key);
  Configure(rx.Port(), {{"encryptionType", "AES"}, {"encryptionKey", keyHex}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 1);
  std::string hb = protocol_->makeHBMsg(*plugin_);
  EXPECT_NE(hb.find("\"NULL\"0002L0#1234[]"), std::string::npos);  // never encrypted
  out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 1);

  auto alarms = Alarms(rx);
  ASSERT_EQ(alarms.size(), 2u);
  for (auto& m : alarms) {
    EXPECT_TRUE(m.encrypted);
    EXPECT_EQ(m.error, "");
    EXPECT_EQ(m.data, "[#ABCD|E130 01 015]");
    EXPECT_EQ(m.stamp, "_14:05:09,03-21-2024");
  }
  EXPECT_EQ(alarms[0].seq, "0001");
  EXPECT_EQ(alarms[1].seq, "0003");  // the heartbeat took 0002
  for (auto& record : log_.Records()) {
    EXPECT_EQ(record.text.find(keyHex), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find("000102030405060708090a0b0c0d0e0f"), std::string::npos);
  }
}

TEST_F(PomerinTest, UnusableKeyFailsAtOnceWithoutSending) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {{"encryptionType", "AES"},
                        {"encryptionKey", "000102030405060708090A0B0C0D0E0"},
                        {"retransmissionTimes", -1}});
  StartPlugin();
  types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
  EXPECT_EQ(out.Status, 3);
  EXPECT_EQ(out.Reason,
            "Failed to configure the forwarding protocol rules. The encryption key is invalid.");
  EXPECT_TRUE(Alarms(rx).empty());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "invaild key"));
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "make EncrypMsg get key fail"));
  EXPECT_FALSE(log_.Contains("000102030405060708090A0B0C0D0E0"));
}

TEST_F(PomerinTest, MediaAddressWithForwardingOffIsLeftOutWithReason314) {
  auto& rx = AddReceiver();
  Configure(rx.Port(), {}, /*videoReview=*/false);
  StartPlugin();
  types::InterEventData out = NotifyOne(
      Event("k", "ABCD", AlarmContent("113001015", R"(,"URLInfo":{"URL":"http://h:1/a.jpg"})")));
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.Reason, "The video verification is not enabled.");
  auto alarms = Alarms(rx);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].data, "[#ABCD|E130 01 015]");
}

TEST_F(PomerinTest, StoppedPluginRefusesEvents) {
  auto& rx = AddReceiver();
  Configure(rx.Port());
  types::InterEventData out = NotifyOne(Event("k9", "ABCD", AlarmContent()));
  EXPECT_FALSE(out.Status.has_value());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "plugin stoped, not handle event:k9"));
  EXPECT_TRUE(Alarms(rx).empty());
}

TEST_F(PomerinTest, AnAckOfAnotherSequenceNumberDoesNotForwardTheEvent) {
  // The first frame carries 0001, its retransmission 0002.
  struct Case {
    std::string answer;
    int64_t status;
  };
  const Case cases[] = {
      {"\n12340026\"ACK\"0001L0#1234[]_14:05:09,03-21-2024\r", 1},
      {"ACK", 1},  // no sequence number to compare
      {"\n12340026\"ACK\"0099L0#1234[]_14:05:09,03-21-2024\r", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    linktest::ScriptedReceiver rx;
    rx.SetMode(linktest::ScriptedReceiver::Mode::kAnswer, c.answer);
    Configure(rx.Port(), {{"retransmissionTimes", 2}});
    StartPlugin();
    types::InterEventData out = NotifyOne(Event("k", "ABCD", AlarmContent()));
    EXPECT_EQ(out.Status, c.status);
    if (c.status == 3) {
      EXPECT_TRUE(log_.Contains(applog::Category::kError, "ack of seq 0099 does not answer seq 0001"));
      EXPECT_TRUE(log_.Contains(applog::Category::kError, "ack of seq 0099 does not answer seq 0002"));
    }
    TearDown();  // a fresh plugin for the next case
    SetUp();
  }
}

TEST(PomerinAck, AckAnywhereInTheBuffer) {
  struct Case {
    const char* name;
    std::string buffer;
    bool valid;
  };
  const Case cases[] = {
      {"whole DC-09 ACK frame", "\n12340026\"ACK\"0001L0#1234[]_14:05:09,03-21-2024\r", true},
      {"encrypted ACK, not decrypted", "\nABCD0030\"*ACK\"0001L0#1234[0f0e", true},
      {"after zero bytes", std::string("xx\0\0ACK", 7), true},
      {"NAK", "\n12340020\"NAK\"0000R0L0A0[]\r", false},
      {"DUH", "\"DUH\"0001L0#1234[]", false},
      {"empty", std::string(128, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PomerinProtocol::isAckVaild(c.buffer), c.valid);
  }
}

}  // namespace
}  // namespace pomerin::testing
