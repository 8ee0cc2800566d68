// The shared records: field sets, keys, order and start values, and the
// decoding behaviours the plugins rely on.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "types/config_records.h"
#include "types/event_records.h"
#include "types/json.h"
#include "types/protocol_config.h"
#include "types/reply_records.h"

namespace types {
namespace {

constexpr char kSiaPayload[] =
    R"({"UTC":1711029909,"RealUTC":1711029909,"Format":1,"MessageData":"1811301001001",)"
    R"("URLInfo":{"Step":1,"URL":"http://10.0.0.5/pic?id=1&t=2","URLState":1,"FileType":1,"AlarmId":"A-1"},)"
    R"("DeviceInfo":{"MachineName":"Hub 1","DevUUID":"9f1c"},)"
    R"("AreaInfo":[{"Index":1,"Name":"Hall"},{"Index":2,"Name":null}],)"
    R"("UserInfo":{"ID":"7","Name":"Ann"},"ChannelInfo":{"Index":3,"Name":"Cam 3"},)"
    R"("EventType":"alarm","Description":"Burglary \u003cZone 1\u003e","ACK":null,"RelatedAlarmId":null})";

TEST(EventRecords, SiaPayloadRoundTripsByteForByte) {
  SIAEventData e;
  std::string error;
  ASSERT_TRUE(json::Decode(kSiaPayload, &e, &error)) << error;
  EXPECT_EQ(e.MessageData, "1811301001001");
  ASSERT_TRUE(e.URLInfo.has_value());
  EXPECT_EQ(e.URLInfo->URL, "http://10.0.0.5/pic?id=1&t=2");
  ASSERT_TRUE(e.AreaInfo.has_value());
  EXPECT_EQ(e.AreaInfo->size(), 2u);
  EXPECT_EQ(e.Description, "Burglary <Zone 1>");
  EXPECT_EQ(json::Encode(e), R"({"UTC":1711029909,"RealUTC":1711029909,"Format":1,"MessageData":"1811301001001",)"
                             R"("URLInfo":{"Step":1,"URL":"http://10.0.0.5/pic?id=1\u0026t=2","URLState":1,)"
                             R"("FileType":1,"AlarmId":"A-1"},"DeviceInfo":{"MachineName":"Hub 1","DevUUID":"9f1c"},)"
                             R"("AreaInfo":[{"Index":1,"Name":"Hall"},{"Index":2,"Name":null}],)"
                             R"("UserInfo":{"ID":"7","Name":"Ann"},"ChannelInfo":{"Index":3,"Name":"Cam 3"},)"
                             R"("EventType":"alarm","Description":"Burglary \u003cZone 1\u003e","ACK":null,)"
                             R"("RelatedAlarmId":null})");
}

// A default SIAEventData writes every key. UTC, Format and MessageData are plain members and write
// their zero values, while the rest are optional and write null. ACK is an unsigned 64-bit
// optional, so it takes the largest value but rejects -1. An empty AreaInfo array stays present
// and writes [] rather than null.
TEST(EventRecords, EmptyPayloadWritesEveryKeyAndAckTakesUnsigned64) {
  SIAEventData e;
  EXPECT_EQ(json::Encode(e), R"({"UTC":0,"RealUTC":null,"Format":0,"MessageData":"","URLInfo":null,)"
                             R"("DeviceInfo":null,"AreaInfo":null,"UserInfo":null,"ChannelInfo":null,)"
                             R"("EventType":null,"Description":null,"ACK":null,"RelatedAlarmId":null})");
  std::string error;
  ASSERT_TRUE(json::Decode(R"({"ACK":18446744073709551615,"AreaInfo":[]})", &e, &error)) << error;
  EXPECT_EQ(e.ACK, 18446744073709551615u);
  ASSERT_TRUE(e.AreaInfo.has_value());
  EXPECT_TRUE(e.AreaInfo->empty());
  EXPECT_NE(json::Encode(e).find(R"("AreaInfo":[],)"), std::string::npos);
  EXPECT_FALSE(json::Decode(R"({"ACK":-1})", &e, &error));
}

// A notification array in which one element is null and one element omits most keys. The content
// key holds JSON as a text and is kept as that text, not parsed. Members that are optional stay
// empty when absent and write null, while plain ones write "" or 0.
TEST(EventRecords, NotifyArrayKeepsNullElementsAndUnreportedStatus) {
  const std::string input =
      R"([{"id":1,"eventName":"Alarm","deviceId":"D1","eventCode":"E130","hasPicOrVideo":0,)"
      R"("content":"{\"UTC\":1,\"Format\":1}","key":"k1","localStatus":0},null,)"
      R"({"eventName":"Tamper","status":1,"sendTime":"2024-03-21 15:05:09"}])";
  std::vector<std::optional<InterEventData>> events;
  std::string error;
  ASSERT_TRUE(json::Decode(input, &events, &error)) << error;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[0]->Status.has_value());
  EXPECT_EQ(events[0]->Content, R"({"UTC":1,"Format":1})");
  EXPECT_FALSE(events[1].has_value());
  EXPECT_EQ(events[2]->Status, 1);
  // Status and Reason are set after decoding to show that optional members are written once
  // present.
  events[2]->Status = 3;
  events[2]->Reason = "Sending failed";
  EXPECT_EQ(json::Encode(events),
            R"([{"id":1,"eventName":"Alarm","deviceName":"","deviceId":"D1","originalCode":"","eventCode":"E130",)"
            R"("eventTime":"","sendTime":null,"hasPicOrVideo":0,"status":null,"deviceSn":"","picUrl":"",)"
            R"("videoUrl":"","content":"{\"UTC\":1,\"Format\":1}","key":"k1","alarmId":null,"reason":null,)"
            R"("messageData":null,"step":null,"fileSize":null,"other":null,"localStatus":0},null,)"
            R"({"id":null,"eventName":"Tamper","deviceName":"","deviceId":"","originalCode":"","eventCode":"",)"
            R"("eventTime":"","sendTime":"2024-03-21 15:05:09","hasPicOrVideo":0,"status":3,"deviceSn":"",)"
            R"("picUrl":"","videoUrl":"","content":null,"key":null,"alarmId":null,"reason":"Sending failed",)"
            R"("messageData":null,"step":null,"fileSize":null,"other":null,"localStatus":null}])");
  std::vector<std::optional<InterEventData>> empty;
  // An empty list writes null, not []. Decoding "[]" into the non-empty vector then clears it.
  EXPECT_EQ(json::Encode(empty), "null");
  ASSERT_TRUE(json::Decode("[]", &events, &error));
  EXPECT_TRUE(events.empty());
}

// An out-of-range element value fails the whole decode, and the message names the record and key
// where the number broke.
TEST(EventRecords, StatusOutsideInt32FailsTheWholeArray) {
  std::vector<std::optional<InterEventData>> events;
  std::string error;
  EXPECT_FALSE(json::Decode(R"([{"status":4294967297}])", &events, &error));
  EXPECT_EQ(error,
            "json: cannot unmarshal number 4294967297 into Go struct field InterEventData.status of type int32");
}

// Key names come from each record's field table and need not match the member names:
// LocalStotageUri is written under "LocalStorageUri". The embedded SIAEvent is always written in
// full, even at its defaults.
TEST(EventRecords, WorkingCopiesAndNoticesUseTheirKeys) {
  PluginEventData p;
  p.InitTime = 5;
  p.LocalStotageUri = "/media/1.mp4";
  EXPECT_EQ(json::Encode(p), R"({"InitTime":5,"SIAEvent":{"UTC":0,"RealUTC":null,"Format":0,"MessageData":"",)"
                             R"("URLInfo":null,"DeviceInfo":null,"AreaInfo":null,"UserInfo":null,)"
                             R"("ChannelInfo":null,"EventType":null,"Description":null,"ACK":null,)"
                             R"("RelatedAlarmId":null},"DeviceId":"","EventCode":"",)"
                             R"("LocalStorageEnable":false,"LocalStorageUri":"/media/1.mp4"})");
  // Aggregate initialization follows member order, which here is also the key order of the output.
  EXPECT_EQ(json::Encode(CIDEvent{"130", "01", "001"}), R"({"CIDCode":"130","Area":"01","Zone":"001"})");
  EXPECT_EQ(json::Encode(DCSEvent{"N", "BA", "01", "001"}),
            R"({"EventAction":"N","DCSCode":"BA","Area":"01","Zone":"001"})");
  InterRealTimeEventNotify n{3, "2024-03-21 15:05:09", "D1", "Alarm", "-", "a&b"};
  EXPECT_EQ(json::Encode(n), R"({"status":3,"sendTime":"2024-03-21 15:05:09","deviceID":"D1",)"
                             R"("eventName":"Alarm","eventCode":"-","content":"a\u0026b"})");
}

// An event-code table keyed by code. Keys inside each record are matched without regard to case,
// so "EventType" fills EventType. A true value for the integer enable member is rejected.
TEST(EventRecords, EventCodeTableDecodesAsAMap) {
  std::map<std::string, EventCodeData> table;
  std::string error;
  ASSERT_TRUE(json::Decode(R"({"E130":{"eventName":"Burglary","originalCode":"E130","eventType":0,)"
                           R"("cidCode":"130","dscCode":"BA","enable":1},"R130":{"EventType":1}})",
                           &table, &error))
      << error;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table["E130"].DSCCode, "BA");
  EXPECT_EQ(table["E130"].Enable, 1);
  EXPECT_EQ(table["R130"].EventType, 1);
  EXPECT_FALSE(json::Decode(R"({"E130":{"enable":true}})", &table, &error));
}

// Decoding merges into existing values, so a config reused for "{}" would keep its earlier true
// values. A fresh record is needed to see that an empty object leaves every class off.
TEST(ConfigRecords, EmptyTransConfigSwitchesEveryClassOff) {
  TransConfig t;
  std::string error;
  ASSERT_TRUE(json::Decode(R"({"alarm":true,"fault":true,"operation":true,"armingDisArming":true,)"
                           R"("videoReview":true,"alarmForwardImmediately":true})",
                           &t, &error));
  EXPECT_TRUE(t.Alarm && t.Fault && t.Operation && t.ArmingDisArming && t.VideoReview &&
              t.AlarmForwardImmediately);
  TransConfig fresh;
  ASSERT_TRUE(json::Decode("{}", &fresh, &error));
  EXPECT_EQ(json::Encode(fresh), R"({"alarm":false,"fault":false,"operation":false,"armingDisArming":false,)"
                                 R"("videoReview":false,"alarmForwardImmediately":false})");
}

// Decoding matched the lowercase "configType" and "value" case-insensitively, but encoding writes
// the keys as the field table names them. Value is JSON held in a text, decoded in a second step
// into the dynamic config.
TEST(ConfigRecords, ConfigRequestAndDynamicConfig) {
  ConfigReq req;
  std::string error;
  ASSERT_TRUE(json::Decode(R"({"configType":"cmsDynamicConfig","value":"{\"enable\":true}"})", &req, &error));
  EXPECT_EQ(req.ConfigType, "cmsDynamicConfig");
  EXPECT_EQ(json::Encode(req), R"({"ConfigType":"cmsDynamicConfig","Value":"{\"enable\":true}"})");
  CmsDynamicConfig d;
  ASSERT_TRUE(json::Decode(req.Value, &d, &error));
  EXPECT_TRUE(d.Enable);
  EXPECT_EQ(json::Encode(d), R"({"enable":true,"accountID":"","protocol":"","pluginConfigValue":""})");
}

// The stop bits member is a float, so 1.5 decodes exactly and re-encodes as 1.5, while a quoted
// "1" fails.
TEST(ConfigRecords, CmsConfigCarriesAFloatStopBits) {
  CmsConfig c;
  std::string error;
  ASSERT_TRUE(json::Decode(R"({"serialStopBits":1.5,"port":2024,"mode":1})", &c, &error)) << error;
  EXPECT_EQ(c.SerialStopBits, 1.5f);
  EXPECT_EQ(json::Encode(c),
            R"({"enable":false,"accountID":"","heartbeatEnable":false,"interval":0,"recvComHeartbeatAck":false,)"
            R"("retransmissionTimes":0,"responseTimeout":0,"protocol":"","idToken":"","compatibility":"",)"
            R"("reciverNum":"","reciverNumEnable":false,"lineNum":"","mode":1,"transforwardMode":0,)"
            R"("connectionType":0,"address":"","port":2024,"encryptionType":"","encryptionKey":"",)"
            R"("serialPort":"","serialBaudRate":0,"serialDataBits":0,"serialStopBits":1.5,"serialParity":""})");
  EXPECT_FALSE(json::Decode(R"({"serialStopBits":"1"})", &c, &error));
}

// InitProtocolConfig fills in each plugin's own start values. The three encodings also pin each
// type's key set and order, which differ between plugins.
TEST(ProtocolConfig, StartValuesOfEachPlugin) {
  ManitouProtocolConfig m;
  InitProtocolConfig(&m);
  EXPECT_EQ(json::Encode(m),
            R"({"mode":1,"transforwardMode":0,"connectionType":0,"address":"","port":2024,)"
            R"("secondaryEnable":false,"secondaryAddress":"","secondaryPort":0,"lineNum":"1",)"
            R"("retransmissionTimes":-1,"responseTimeout":10,"heartbeatEnable":true,"interval":60})");
  TaviskProtocolConfig t;
  InitProtocolConfig(&t);
  EXPECT_EQ(json::Encode(t),
            R"({"compatibility":"MLR2","mode":1,"transforwardMode":0,"connectionType":0,"address":"",)"
            R"("port":2024,"secondaryEnable":false,"secondaryAddress":"","secondaryPort":2024,)"
            R"("reciverNum":"01","lineNum":"1","retransmissionTimes":-1,"responseTimeout":10,)"
            R"("heartbeatEnable":true,"interval":60,"serialPort":"","serialBaudRate":9600,)"
            R"("serialDataBits":8,"serialStopBits":1,"serialParity":"None","recvComHeartbeatAck":true})");
  PomerinProtocolConfig p;
  InitProtocolConfig(&p);
  EXPECT_EQ(json::Encode(p),
            R"({"idToken":"","mode":1,"transforwardMode":0,"connectionType":0,"address":"","port":2024,)"
            R"("secondaryEnable":false,"secondaryAddress":"","secondaryPort":2024,"encryptionType":"None",)"
            R"("encryptionKey":"","reciverNum":"0","reciverNumEnable":false,"lineNum":"0",)"
            R"("retransmissionTimes":-1,"responseTimeout":10,"heartbeatEnable":true,"interval":60})");
}

// Without InitProtocolConfig the record starts at zero values. "PORT" still reaches port by case
// folding, the unknown "extra" array is skipped, and every key is written afterwards.
TEST(ProtocolConfig, PartialInputStillWritesEveryField) {
  PomerinProtocolConfig p;
  std::string error;
  ASSERT_TRUE(json::Decode(R"({"address":"10.0.0.9","PORT":3001,"extra":[1,2]})", &p, &error)) << error;
  EXPECT_EQ(json::Encode(p),
            R"({"idToken":"","mode":0,"transforwardMode":0,"connectionType":0,"address":"10.0.0.9",)"
            R"("port":3001,"secondaryEnable":false,"secondaryAddress":"","secondaryPort":0,)"
            R"("encryptionType":"","encryptionKey":"","reciverNum":"","reciverNumEnable":false,)"
            R"("lineNum":"","retransmissionTimes":0,"responseTimeout":0,"heartbeatEnable":false,"interval":0})");
}

// Whichever matching key comes last in the input sets the port, whether or not it matches exactly.
// A quoted number or a number with a fraction part is rejected.
TEST(ProtocolConfig, PortKeyMatchingAndTypes) {
  struct Case {
    const char* input;
    bool ok;
    int64_t port;
  };
  const Case cases[] = {
      {R"({"port":3001})", true, 3001},
      {R"({"Port":3002})", true, 3002},
      {R"({"PORT":3003})", true, 3003},
      {R"({"PORT":1,"port":3004})", true, 3004},
      {R"({"port":1,"Port":3005})", true, 3005},  // document order, not exactness, decides
      {R"({"port":"3006"})", false, 0},
      {R"({"port":3006.0})", false, 0},
      {R"({"address":"a","port":"3006"})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TaviskProtocolConfig t;
    std::string error;
    EXPECT_EQ(json::Decode(c.input, &t, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(t.Port, c.port);
    } else {
      // Only the tail of the error's field path is checked, not the whole message.
      EXPECT_NE(error.find("ProtocolConfig.port"), std::string::npos) << error;
    }
  }
}

// Each reply's keys as the service reads them. Aggregate order gives the member order, which is
// also the output order.
TEST(ReplyRecords, KeysAsTheServiceReadsThem) {
  EXPECT_EQ(json::Encode(StatusData{2, "ok"}), R"({"status":2,"detail":"ok"})");
  EXPECT_EQ(json::Encode(GetProtocolRsp{"1.0.0", "SIA-DC09"}), R"({"version":"1.0.0","type":"SIA-DC09"})");
  EXPECT_EQ(json::Encode(NeedRestartForParamsRsp{true}), R"({"isVaildParams":true})");
  EXPECT_EQ(json::Encode(VerifyProtocolParamsRsp{-3}), R"({"verifyRet":-3})");
}

}  // namespace
}  // namespace types
