// The Sur-Gard lines and answer rules: pure builders against the worked
// examples, and the plugin object's builders over settings, account and
// event-code table.
#include "plugin/tavisk/surgard_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "common/applog.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "plugin/tavisk/tavisk_protocol.h"
#include "sim/surgard_receiver.h"
#include "types/json.h"

namespace tavisk {
namespace {

// DC4, the byte that ends every Sur-Gard line.
const std::string kDc4(1, '\x14');
// 11 spaces, '@', 4 spaces and DC4 make 17 bytes, which end every heartbeat line.
const std::string kTail = std::string(11, ' ') + "@" + std::string(4, ' ') + kDc4;

// Fields go in this order: "5", receiver, line, " 18", account, code, then the two-digit and
// three-digit fields, then DC4. The worked example is 1+2+1+3+4+4+2+3+1 = 21 bytes.
TEST(SurgardLines, AlarmLineHasEveryFieldInOrderAndNoPadding) {
  struct Case {
    const char* name;
    AlarmFields fields;
    std::string line;
  };
  const Case cases[] = {
      {"MLR2 worked example, 21 bytes", {"01", "1", "1234", "1130", "01", "005"},
       "5011 181234113001005" + kDc4},
      {"MLR2000 three-digit line", {"05", "001", "1234", "E130", "02", "017"},
       "505001 181234E13002017" + kDc4},
      {"account inserted as it is", {"01", "1", "ABCDEF0123", "3401", "00", "000"},
       "5011 18ABCDEF0123340100000" + kDc4},
      {"empty fields stay empty", {"", "", "", "", "", ""}, "5 18" + kDc4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each field is put in as given, with no padding or trimming.
    EXPECT_EQ(AlarmLine(c.fields), c.line);
  }
  EXPECT_EQ(AlarmLine(cases[0].fields).size(), 21u);
}

// MLR2 uses a fixed "1011" head, whatever receiver is given. MLR2000 uses "1" + receiver + "000".
// Any other spelling gets no line: the match is exact and case-sensitive.
TEST(SurgardLines, HeartbeatByCompatibility) {
  struct Case {
    const char* compatibility;
    const char* receiver;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"MLR2", "05", "1011" + kTail},  // receiver and line are fixed in MLR2
      {"MLR2000", "05", "105000" + kTail},
      {"MLR2000", "123", "1123000" + kTail},
      {"mlr2", "01", std::nullopt},
      {"MLR2000 ", "01", std::nullopt},
      {"", "01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.compatibility) + "/" + c.receiver);
    EXPECT_EQ(HeartbeatLine(c.compatibility, c.receiver), c.line);
  }
  // "1011" (4 bytes) plus the 17-byte tail gives 21. "105000" (6 bytes) plus the tail gives 23.
  EXPECT_EQ(HeartbeatLine("MLR2", "05")->size(), 21u);
  EXPECT_EQ(HeartbeatLine("MLR2000", "05")->size(), 23u);
}

// HasAck looks for 0x06 anywhere in the buffer, so NAK bytes, text or zero bytes around it do not
// matter.
TEST(SurgardLines, AckAnywhereInTheWholeBuffer) {
  struct Case {
    const char* name;
    std::string buffer;
    bool ack;
  };
  const Case cases[] = {
      {"ACK", std::string("\x06") + std::string(63, '\0'), true},
      {"NAK", std::string("\x15") + std::string(63, '\0'), false},
      {"NAK then ACK", std::string("\x15\x06") + std::string(62, '\0'), true},
      {"ACK after zero bytes at the end", std::string(63, '\0') + "\x06", true},
      {"text around ACK", "garbage\x06more", true},
      {"nothing received", std::string(64, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasAck(c.buffer), c.ack);
  }
  // ByteList prints each byte as an unsigned decimal inside brackets, so 0xff prints as 255.
  EXPECT_EQ(ByteList(std::string("\x15\x06\0", 3)), "[21 6 0]");
  EXPECT_EQ(ByteList(std::string("\xff", 1)), "[255]");
}

// The plugin object's builders over its settings and the event-code table.
class SurgardMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin takes ownership of the protocol. The raw pointer is kept so the tests can call
    // the protocol's builders directly.
    auto protocol = std::make_unique<TaviskProtocol>([](int) { return false; });
    protocol_ = protocol.get();
    plugin_ = std::make_unique<Plugin>(std::move(protocol), clock_);
    plugin_->Init();
    // The table has one row, code 1130, which is enabled. Any other code fails the lookup.
    ASSERT_EQ(plugin_->SetEventCodeInfo(
                  R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1}})")
                  .error,
              "");
  }
  void Configure(const std::string& settings, const std::string& account = "0042") {
    // The settings are Base64-encoded into pluginConfigValue beside the account. That object is
    // then quoted as a JSON string for Value.
    const std::string value = R"({"accountID":")" + account + R"(","pluginConfigValue":")" +
                              common::Base64Encode(settings) + R"("})";
    ASSERT_EQ(plugin_->Config(R"({"ConfigType":"cmsDynamicConfig","Value":)" + types::json::Quote(value) + "}").error, "");
  }
  types::PluginEventData Event(const std::string& deviceId, const std::string& messageData) {
    types::PluginEventData e;
    e.DeviceId = deviceId;
    e.SIAEvent.MessageData = messageData;
    return e;
  }

  common::FakeClock clock_;
  applog::Capture log_;
  TaviskProtocol* protocol_ = nullptr;
  std::unique_ptr<Plugin> plugin_;
};

TEST_F(SurgardMessages, AlarmLineFromSettingsAccountAndTable) {
  Configure(R"({"compatibility":"MLR2","reciverNum":"01","lineNum":"1"})");
  struct Case {
    const char* name;
    std::string deviceId;
    std::string messageData;
    std::string line;
  };
  // Nine characters are used as they are, and eleven lose their first two. An empty device id or
  // "Converter_Secondary" gets the CMS account. The lowercase "converter" is kept as a device id.
  const Case cases[] = {
      {"nine characters", "1234", "113001005", "5011 181234113001005" + kDc4},
      {"eleven characters: the first two are skipped", "1234", "18113001005",
       "5011 181234113001005" + kDc4},
      {"converter-raised device: the CMS account", "Converter_Secondary", "113001005",
       "5011 180042113001005" + kDc4},
      {"other case is a device id", "converter", "113001005", "5011 18converter113001005" + kDc4},
      {"empty device id: the CMS account", "", "113001005", "5011 180042113001005" + kDc4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AlarmMessage> built = protocol_->makeAlarmMsg(*plugin_, Event(c.deviceId, c.messageData));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->line, c.line);
    EXPECT_EQ(built->cidCode, "1130");
  }
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "AlarmMsg:5011 181234113001005"));
}

TEST_F(SurgardMessages, AlarmLineRefusedForBadMessageDataOrMissingCode) {
  Configure(R"({"compatibility":"MLR2","reciverNum":"01","lineNum":"1"})");
  struct Case {
    const char* messageData;
    const char* record;
  };
  // Ten characters is neither accepted length. Code 1999 is missing from the table.
  const Case cases[] = {{"1130010050", "invaild message data:1130010050"},
                        {"199901005", "get CID fail, 1999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messageData);
    log_.Clear();
    EXPECT_FALSE(protocol_->makeAlarmMsg(*plugin_, Event("1234", c.messageData)).has_value());
    EXPECT_TRUE(log_.Contains(applog::Category::kError, c.record));
    EXPECT_TRUE(log_.Contains(applog::Category::kError,
                              std::string("getCIDEventInfo fail from msgdata:") + c.messageData));
  }
}

TEST_F(SurgardMessages, HeartbeatFromSettingsAndItsRefusal) {
  Configure(R"({"compatibility":"MLR2000","reciverNum":"05","lineNum":"001"})");
  // The lineNum setting plays no part in the heartbeat line.
  EXPECT_EQ(protocol_->makeHBMsg(*plugin_), "105000" + kTail);
  Configure(R"({"compatibility":"MLR3"})");
  // An unknown compatibility gives no line, and the content form is empty.
  EXPECT_FALSE(protocol_->makeHBMsg(*plugin_).has_value());
  EXPECT_EQ(protocol_->makeHBMsgContent(*plugin_), "");
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "invaild CompatibilityType:MLR3"));
}

TEST_F(SurgardMessages, AnswerChecksAndTheirRecords) {
  std::string nak(64, '\0');
  nak[0] = '\x15';
  EXPECT_FALSE(TaviskProtocol::isAckVaild(nak));
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "ack error :[21 0 0"));
  std::string probe(256, '\0');
  // The ACK is the last of 256 bytes, so the check must read the whole buffer.
  probe[255] = '\x06';
  EXPECT_TRUE(TaviskProtocol::verifyHBAck(probe));
  // Every answer to a heartbeat is accepted; one without ACK is recorded.
  EXPECT_TRUE(TaviskProtocol::isHBAckVaild(nak));
  EXPECT_TRUE(log_.Contains(applog::Category::kSlow, "HB ack unkonw :[21 0"));
}

TEST_F(SurgardMessages, ClientPairProbesWithTheHeartbeatAndTheAckRule) {
  sim::SurgardReceiver cms(sim::ReceiverOptions{});
  std::string error;
  ASSERT_TRUE(cms.Start(&error)) << error;
  Configure(R"({"compatibility":"MLR2","mode":1,"address":"127.0.0.1","port":)" +
            std::to_string(cms.Port()) + "}");
  // The probe sends a heartbeat line and passes only when the answer holds an ACK.
  EXPECT_TRUE(plugin_->MultiTCPClient.TestClient(1));
  cms.SetAnswer(sim::AnswerMode::kNak);
  EXPECT_FALSE(plugin_->MultiTCPClient.TestClient(1));
  const auto lines = cms.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "heartbeat");
  EXPECT_EQ(lines[0].compatibility, "MLR2");
  EXPECT_TRUE(lines[0].error.empty());
  EXPECT_TRUE(log_.Contains(applog::Category::kError, "ack error :[21 0"));
}

TEST(SurgardEventText, RenderingJoinsTheFieldsWithCommas) {
  types::PluginEventData e;
  e.DeviceId = "ABCD";
  e.InitTime = 1711029909;
  e.SIAEvent.RealUTC = 1711029900;
  e.SIAEvent.Format = 1;
  e.SIAEvent.MessageData = "113001005";
  e.SIAEvent.Description = "Burglary";
  e.SIAEvent.URLInfo = types::SIAEventURLInfo{};
  e.SIAEvent.URLInfo->AlarmId = "a1";
  e.SIAEvent.URLInfo->Step = 2;
  // Fields are joined in this order: DeviceId, InitTime, RealUTC, Format, MessageData, an empty
  // field, Description, two nulls, AlarmId, Step and 0. Unset values appear as empty or "null".
  EXPECT_EQ(TaviskProtocol::parseEventData(e),
            "ABCD,1711029909,1711029900,1,113001005,,Burglary,null,null,a1,2,0");
}

}  // namespace
}  // namespace tavisk
