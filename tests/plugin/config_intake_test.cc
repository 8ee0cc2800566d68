// Configuration intake: Config (both types, the quoted-key merge, hand-over
// to the link, the redacted log record), VerifyProtocolParams,
// GetProtocolParams, ParseNewProtocolCfgFromOldCfg and NeedRestartForParams.
#include "plugin/config_intake.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/applog.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "fake_protocol.h"
#include "plugin/plugin_object.h"

namespace {

template <typename ConfigT>
struct Fixture {
  // Wraps a fake protocol for ConfigT and a fake clock in a PluginObject, then runs Init so every
  // test starts from the plugin's start values.
  Fixture() : plugin(std::make_unique<plugin_test::FakeProtocol<ConfigT>>(), clock) { plugin.Init(); }
  // Declared before plugin, so the clock exists when the plugin's constructor is given it.
  common::FakeClock clock;
  plugin::PluginObject<ConfigT> plugin;
};

// Builds a cmsDynamicConfig request. The settings are Base64-encoded into pluginConfigValue, and
// that record is quoted as a JSON string into Value, so the settings sit two encodings deep. The
// account defaults to "1234".
std::string CmsRequest(const std::string& settingsJson, const std::string& account = "1234") {
  const std::string value = R"({"enable":true,"accountID":")" + account +
                            R"(","protocol":"SIA DC-09","pluginConfigValue":")" +
                            common::Base64Encode(settingsJson) + R"("})";
  return R"({"ConfigType":"cmsDynamicConfig","Value":)" + types::json::Quote(value) + "}";
}

std::string B64(const std::string& text) { return common::Base64Encode(text); }

TEST(Config, RequestTypesAndDecodingErrors) {
  struct Case {
    const char* name;
    std::string request;
    const char* error;
    const char* record;  // error record expected ("" none)
  };
  // Each case gives the expected error and, where record is not empty, an error record that starts
  // with that text.
  const Case cases[] = {
      {"transConfig", R"({"ConfigType":"transConfig","Value":"{\"alarm\":true}"})", "", ""},
      {"member names in any case", R"({"configtype":"transConfig","VALUE":"{\"alarm\":true}"})", "", ""},
      {"type is case-sensitive", R"({"ConfigType":"TransConfig","Value":"{}"})", "unknown type",
       "unknown type:TransConfig"},
      {"empty type", R"({"Value":"{}"})", "unknown type", "unknown type:"},
      {"not JSON", "ConfigType=transConfig", "Unmarshal Config fail", "Unmarshal Config err:"},
      {"Value of the wrong type", R"({"ConfigType":"transConfig","Value":{}})", "Unmarshal Config fail",
       "Unmarshal Config err:"},
      {"bad rules", R"({"ConfigType":"transConfig","Value":"{\"alarm\":1}"})",
       "Unmarshal TransConfig fail", "Unmarshal TransConfig err:"},
      {"bad CMS value", R"({"ConfigType":"cmsDynamicConfig","Value":"[]"})",
       "Unmarshal CmsDynamicConfig fail", "Unmarshal CmsDynamicConfig err:"},
      {"settings not Base64", R"({"ConfigType":"cmsDynamicConfig","Value":"{\"pluginConfigValue\":\"%%%\"}"})",
       "update CmsDynamicConfig fail", "decodeString err:"},
      {"settings with a port as text", CmsRequest(R"({"port":"3000"})"), "update CmsDynamicConfig fail",
       "unmarshal ProtocolConfig err:"},
  };
  // Each case gets a fresh fixture and log capture, so no state or record carries over from the
  // case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture<types::PomerinProtocolConfig> f;
    applog::Capture log;
    const rilko::CallResult r = f.plugin.Config(c.request);
    EXPECT_EQ(r.error, c.error);
    // The reply is empty whether the request succeeds or fails.
    EXPECT_EQ(r.reply, "");
    if (*c.record) {
      EXPECT_TRUE(log.Contains(applog::Category::kError, c.record));
    }
    // Only the two transConfig cases succeed, and both set alarm, so Alarm being true shows the
    // rules were stored.
    if (*c.error == '\0') {
      EXPECT_TRUE(f.plugin.getTransInfo().Alarm);
    }
  }
}

TEST(Config, RulesAreReplacedWhole) {
  Fixture<types::ManitouProtocolConfig> f;
  // All six rule flags are set, which switches picture and video on.
  ASSERT_EQ(f.plugin.Config(R"({"ConfigType":"transConfig","Value":"{\"alarm\":true,\"fault\":true,\"operation\":true,\"armingDisArming\":true,\"videoReview\":true,\"alarmForwardImmediately\":true}"})").error, "");
  EXPECT_TRUE(f.plugin.isPicVideoOpen());
  // An empty object turns every flag off: the new rules replace the old ones and are not merged
  // into them.
  ASSERT_EQ(f.plugin.Config(R"({"ConfigType":"transConfig","Value":"{}"})").error, "");
  const types::TransConfig rules = f.plugin.getTransInfo();
  EXPECT_FALSE(rules.Alarm || rules.Fault || rules.Operation || rules.ArmingDisArming ||
               rules.VideoReview || rules.AlarmForwardImmediately);
}

TEST(Config, PartialSettingsChangeOnlyTheFieldsTheyName) {
  Fixture<types::PomerinProtocolConfig> f;
  // A full first set, which the partial request below only touches in part.
  ASSERT_EQ(f.plugin.Config(CmsRequest(
                R"({"idToken":"DCS","address":"192.0.2.1","port":2000,"secondaryEnable":true,)"
                R"("secondaryAddress":"192.0.2.2","secondaryPort":2001,"connectionType":1,"lineNum":"7"})"))
                .error,
            "");
  // Only the port and the account change here.
  ASSERT_EQ(f.plugin.Config(CmsRequest(R"({"port":3000})", "5678")).error, "");
  const types::PomerinProtocolConfig c = f.plugin.getCurrentConfig();
  EXPECT_EQ(c.Port, 3000);
  EXPECT_EQ(c.Address, "192.0.2.1");
  EXPECT_EQ(c.IDToken, "DCS");
  EXPECT_EQ(c.LineNum, "7");
  EXPECT_EQ(c.SecondaryPort, 2001);
  EXPECT_EQ(c.RetransmissionTimes, -1);  // start value, never named
  EXPECT_EQ(c.Interval, 60);
  // The CMS record is replaced as a whole, so the account now comes from the second request.
  EXPECT_EQ(f.plugin.getCmsDynamaicInfo().AccountID, "5678");
  // The link gets the whole current set, not only what the text named.
  const cmslink::TCPMultiClientConfig link = f.plugin.MultiTCPClient.GetConfig();
  EXPECT_EQ(link.FirstAddress, "192.0.2.1");
  EXPECT_EQ(link.FirstPort, 3000);
  EXPECT_TRUE(link.SecondEnable);
  EXPECT_EQ(link.SecondAddress, "192.0.2.2");
  EXPECT_EQ(link.SecondPort, 2001);
  EXPECT_EQ(link.ConnectionType, 1);

  // A key named with another letter case is decoded but not merged: the merge
  // follows the quoted key as written.
  ASSERT_EQ(f.plugin.Config(CmsRequest(R"({"PORT":4000})")).error, "");
  // The PORT value was not merged, so the port stays 3000 from the earlier request.
  EXPECT_EQ(f.plugin.getCurrentConfig().Port, 3000);
}

TEST(Config, UndecodableSettingsStillStoreTheCmsRecord) {
  Fixture<types::PomerinProtocolConfig> f;
  ASSERT_EQ(f.plugin.Config(CmsRequest(R"({"address":"192.0.2.1","port":2000})", "1111")).error, "");
  // pluginConfigValue is not Base64, so the settings cannot be decoded.
  const std::string value = R"({"accountID":"2222","pluginConfigValue":"not base64!"})";
  const rilko::CallResult r =
      f.plugin.Config(R"({"ConfigType":"cmsDynamicConfig","Value":)" + types::json::Quote(value) + "}");
  EXPECT_EQ(r.error, "update CmsDynamicConfig fail");
  // The CMS record is stored even though the request fails.
  EXPECT_EQ(f.plugin.getCmsDynamaicInfo().AccountID, "2222");
  // The settings and the link keep the values from the first request.
  EXPECT_EQ(f.plugin.getCurrentConfig().Port, 2000);
  EXPECT_EQ(f.plugin.MultiTCPClient.GetConfig().FirstPort, 2000);
}

// The settings log record carries the request in Base64 with the encryption
// key blanked: no form of the key may reach any record.
TEST(Config, LogRecordNeverHoldsTheEncryptionKey) {
  // 32 characters in mixed case, so the lower-case form below differs from the key.
  const std::string key = "0123456789ABCDEFfedcba9876543210";
  struct Case {
    const char* name;
    std::string request;
  };
  const std::string settings = R"({"encryptionType":"AES","encryptionKey":")" + key + R"(","port":2024})";
  // The key member is written in another letter case, so redaction cannot rely on the exact key
  // name.
  const std::string oddCase = R"({"EncryptionKEY":")" + key + R"("})";
  // Cases include requests that do not parse at all, where the key can only be kept out by logging
  // the placeholder instead.
  const Case cases[] = {
      {"plain request", CmsRequest(settings)},
      {"key written in another case", CmsRequest(oddCase)},
      {"request member names in lower case",
       R"({"configtype":"cmsDynamicConfig","value":)" +
           types::json::Quote(R"({"pluginconfigvalue":")" + B64(settings) + R"("})") + "}"},
      {"settings that do not decode as JSON", CmsRequest("{\"encryptionKey\":\"" + key + "\"")},
      {"request that is not JSON", "{\"Value\":\"" + B64(settings)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture<types::PomerinProtocolConfig> f;
    applog::Capture log;
    (void)f.plugin.Config(c.request);
    // Every case logs the request, even the ones that fail.
    ASSERT_TRUE(log.Contains(applog::Category::kSlow, "Config in:"));
    std::string lowerKey = key;
    // Lower-cases the key, so a record that changed the key's case still counts as leaking it.
    for (char& ch : lowerKey) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& record : log.Records()) {
      // Checks the key as written, the key in lower case, and the Base64 texts that would carry
      // it.
      for (const std::string& form : {key, lowerKey, B64(settings), B64(key), B64(oddCase)}) {
        EXPECT_EQ(record.text.find(form), std::string::npos) << record.text;
      }
      // A prefix test: only "Config in:" records are decoded further.
      if (record.text.rfind("Config in:", 0) != 0) continue;
      // Decode the record the way a reader would, down to the settings.
      std::string logged;
      // "Config in:" is 10 characters, so the rest of the record is the Base64 of the request.
      ASSERT_TRUE(common::Base64Decode(record.text.substr(10), &logged));
      EXPECT_EQ(logged.find(key), std::string::npos);
      auto request = nlohmann::json::parse(logged, nullptr, false);
      // A request that does not parse is logged as the placeholder and holds nothing more to
      // check.
      if (request.is_discarded()) {
        EXPECT_EQ(logged, plugin::kUnreadableConfigPlaceholder);
        continue;
      }
      // Parses each string member as JSON and tries each string inside it as Base64, which reaches
      // pluginConfigValue. The key may not appear at any level.
      for (auto& [name, value] : request.items()) {
        if (!value.is_string()) continue;
        auto inner = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
        if (!inner.is_object()) continue;
        for (auto& [innerName, innerValue] : inner.items()) {
          if (!innerValue.is_string()) continue;
          std::string decoded;
          if (common::Base64Decode(innerValue.get<std::string>(), &decoded)) {
            EXPECT_EQ(decoded.find(key), std::string::npos) << decoded;
          }
        }
      }
    }
  }
}

TEST(Config, RedactionKeepsTheRestOfTheRequest) {
  const std::string settings = R"({"encryptionType":"AES","encryptionKey":"00112233445566778899aabbccddeeff","port":2024})";
  // Account 4321 lets the check below show that the other fields survive redaction.
  const std::string redacted = plugin::RedactConfigArgument(CmsRequest(settings, "4321"));
  auto request = nlohmann::json::parse(redacted);
  EXPECT_EQ(request["ConfigType"], "cmsDynamicConfig");
  auto value = nlohmann::json::parse(request["Value"].get<std::string>());
  EXPECT_EQ(value["accountID"], "4321");
  std::string inner;
  ASSERT_TRUE(common::Base64Decode(value["pluginConfigValue"].get<std::string>(), &inner));
  // Only the key's value is blanked; the other settings keep their values and order.
  EXPECT_EQ(inner, R"({"encryptionType":"AES","encryptionKey":"","port":2024})");
  // Rules carry no key and come through unchanged.
  const std::string rules = R"({"ConfigType":"transConfig","Value":"{\"alarm\":true}"})";
  // A request with no key comes back unchanged, character for character.
  EXPECT_EQ(plugin::RedactConfigArgument(rules), rules);
}

// The redaction walks the parsed texts recursively, before the decoder's own
// depth limit: nesting is bounded first, at every level of the request, and
// brackets inside strings do not count.
TEST(Config, DeepNestingIsLoggedAsPlaceholderAndFailsCleanly) {
  // Builds depth opening brackets followed by as many closing ones; nested(3) is "[[[]]]".
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const size_t limit = plugin::kMaxRedactDepth;
  struct Case {
    const char* name;
    std::string request;
    bool redacted;  // false: the placeholder is logged
    const char* error;
  };
  // Wrapping nested(limit) in the request object makes it limit + 1 deep. The settings object adds
  // one level to nested(limit - 1), which makes the fifth case exactly limit deep and still
  // redacted.
  const Case cases[] = {
      {"request of 100 000 nested arrays", nested(100000), false, "Unmarshal Config fail"},
      {"request member nested past the limit",
       R"({"ConfigType":"none","X":)" + nested(limit) + "}", false, "unknown type"},
      {"Value nested past the limit",
       R"({"ConfigType":"cmsDynamicConfig","Value":)" + types::json::Quote(nested(limit + 1)) + "}", false,
       "Unmarshal CmsDynamicConfig fail"},
      {"settings nested 100 000 deep", CmsRequest(R"({"port":)" + nested(100000) + "}"), false,
       "update CmsDynamicConfig fail"},
      {"settings at the limit", CmsRequest(R"({"port":2024,"x":)" + nested(limit - 1) + "}"), true, ""},
      {"brackets inside texts", CmsRequest(R"({"port":2024,"x":")" + std::string(5000, '[') + R"(\"{"})"), true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture<types::PomerinProtocolConfig> f;
    applog::Capture log;
    // The error comes from the normal decoding, not from the depth check on the log.
    EXPECT_EQ(f.plugin.Config(c.request).error, c.error);
    // Whether the placeholder was logged must match the case's redacted flag.
    const bool placeholder =
        log.Contains(applog::Category::kSlow, "Config in:" + B64(std::string(plugin::kUnreadableConfigPlaceholder)));
    EXPECT_EQ(placeholder, !c.redacted);
  }
}

TEST(VerifyProtocolParams, SettingsCheckCodes) {
  struct Case {
    const char* name;
    std::string settings;
    int code;
    const char* record;
  };
  // 32 hex digits in mixed case; substr(1) gives the 31-digit key that fails.
  const std::string key32 = "0123456789abcdefABCDEF0123456789";
  const Case cases[] = {
      {"AES with 32 hex digits in mixed case", R"({"encryptionType":"AES","encryptionKey":")" + key32 + "\"}", 0, ""},
      {"AES with 31 digits", R"({"encryptionType":"AES","encryptionKey":")" + key32.substr(1) + "\"}", 302,
       "invaild EncryptionKey"},
      {"AES with a non-hex digit", R"({"encryptionType":"AES","encryptionKey":"g123456789abcdefABCDEF0123456789"})", 302,
       "invaild EncryptionKey"},
      {"lower-case aes is not checked", R"({"encryptionType":"aes","encryptionKey":"x"})", 0, ""},
      {"key check comes before the address check",
       R"({"encryptionType":"AES","mode":1,"address":"127.0.0.1"})", 302, ""},
      {"client on 127.0.0.1", R"({"mode":1,"transforwardMode":0,"address":"127.0.0.1"})", 311, ""},
      {"client on ::1", R"({"mode":1,"address":"::1"})", 311, ""},
      {"localhost is not checked", R"({"mode":1,"address":"localhost"})", 0, ""},
      {"secondary on ::1", R"({"mode":1,"address":"192.0.2.1","secondaryEnable":true,"secondaryAddress":"::1"})", 311, ""},
      {"same address and port", R"({"mode":1,"address":"192.0.2.1","port":2024,"secondaryEnable":true,"secondaryAddress":"192.0.2.1","secondaryPort":2024})",
       312, "check same main:192.0.2.1, 2024; back:192.0.2.1,2024"},
      {"same address, other port", R"({"mode":1,"address":"192.0.2.1","port":2024,"secondaryEnable":true,"secondaryAddress":"192.0.2.1","secondaryPort":2025})", 0, ""},
      {"same but secondary off", R"({"mode":1,"address":"192.0.2.1","port":2024,"secondaryAddress":"192.0.2.1","secondaryPort":2024})", 0, ""},
      {"server mode is not an address check", R"({"mode":1,"transforwardMode":1,"address":"127.0.0.1"})", 0, ""},
      {"serial mode is not an address check", R"({"mode":0,"address":"127.0.0.1"})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture<types::PomerinProtocolConfig> f;
    applog::Capture log;
    // The argument is the settings in Base64, as the plugin receives them.
    const rilko::CallResult r = f.plugin.VerifyProtocolParams(B64(c.settings));
    // A failed check is not a call error: the result goes in verifyRet and error stays empty.
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.reply, R"({"verifyRet":)" + std::to_string(c.code) + "}");
    if (*c.record) {
      EXPECT_TRUE(log.Contains(c.record));
    }
    // Even the rejected 31-digit key reaches no record.
    for (const auto& record : log.Records()) {
      EXPECT_EQ(record.text.find(key32.substr(1)), std::string::npos);
    }
  }
}

TEST(VerifyProtocolParams, PluginCheckRunsAfterTheSharedOnes) {
  Fixture<types::TaviskProtocolConfig> f;
  // The cast reaches the fake protocol to set the code its own check returns.
  static_cast<plugin_test::FakeProtocol<types::TaviskProtocolConfig>&>(f.plugin.protocol()).postCheck = 303;
  // These settings pass the shared checks, so the fake's 303 comes back.
  EXPECT_EQ(f.plugin.VerifyProtocolParams(B64(R"({"mode":1,"transforwardMode":1,"port":2024})")).reply,
            R"({"verifyRet":303})");
  // A shared check that fails returns 311 without reaching the fake's check.
  EXPECT_EQ(f.plugin.VerifyProtocolParams(B64(R"({"mode":1,"address":"127.0.0.1"})")).reply,
            R"({"verifyRet":311})");
  // Manitou and tavisk settings have no key: "AES" means nothing there.
  Fixture<types::ManitouProtocolConfig> m;
  EXPECT_EQ(m.plugin.VerifyProtocolParams(B64(R"({"encryptionType":"AES"})")).reply, R"({"verifyRet":0})");
}

TEST(VerifyProtocolParams, DecodingErrorsAndTheDefaultForm) {
  struct Case {
    const char* name;
    std::string argument;
    const char* error;
    const char* record;
  };
  // Each case fails before any check: either in the Base64 step or while decoding the settings.
  const Case cases[] = {
      {"not Base64", "%%%", "decodeString fail", "decodeString err:"},
      {"Base64 without padding", "e30", "decodeString fail", "decodeString err:"},
      {"not JSON", B64("port=1"), "unmarshal ProtocolConfig fail", "unmarshal ProtocolConfig err:"},
      {"port as text", B64(R"({"port":"2024"})"), "unmarshal ProtocolConfig fail", "unmarshal ProtocolConfig err:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture<types::PomerinProtocolConfig> f;
    // Runs the same argument through both methods, since they decode in the same way.
    for (auto method : {&plugin::PluginObject<types::PomerinProtocolConfig>::VerifyProtocolParams,
                        &plugin::PluginObject<types::PomerinProtocolConfig>::GetProtocolParams}) {
      applog::Capture log;
      const rilko::CallResult r = (f.plugin.*method)(c.argument);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.reply, "");
      // Exactly one error record for each call.
      EXPECT_EQ(log.Count(c.record), 1);
    }
  }
  // Until a plugin supplies its form the list is empty.
  Fixture<types::PomerinProtocolConfig> f;
  // A valid argument with no form supplied gives the JSON text null.
  const rilko::CallResult r = f.plugin.GetProtocolParams(B64(R"({"Port":2024})"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.reply, "null");
}

TEST(ParseNewProtocolCfgFromOldCfg, ConvertsForEachPlugin) {
  struct Case {
    const char* name;
    std::string in;
    std::string manitou;
    std::string tavisk;
    std::string pomerin;
  };
  const Case cases[] = {
      {"empty object: zero values, secondary port 2024", "{}",
       R"({"mode":0,"transforwardMode":0,"connectionType":0,"address":"","port":0,"secondaryEnable":false,)"
       R"("secondaryAddress":"","secondaryPort":2024,"lineNum":"","retransmissionTimes":0,"responseTimeout":0,)"
       R"("heartbeatEnable":false,"interval":0})",
       R"({"compatibility":"","mode":0,"transforwardMode":0,"connectionType":0,"address":"","port":0,)"
       R"("secondaryEnable":false,"secondaryAddress":"","secondaryPort":2024,"reciverNum":"","lineNum":"",)"
       R"("retransmissionTimes":0,"responseTimeout":0,"heartbeatEnable":false,"interval":0,"serialPort":"",)"
       R"("serialBaudRate":0,"serialDataBits":0,"serialStopBits":0,"serialParity":"","recvComHeartbeatAck":false})",
       R"({"idToken":"","mode":0,"transforwardMode":0,"connectionType":0,"address":"","port":0,)"
       R"("secondaryEnable":false,"secondaryAddress":"","secondaryPort":2024,"encryptionType":"",)"
       R"("encryptionKey":"","reciverNum":"","reciverNumEnable":false,"lineNum":"","retransmissionTimes":0,)"
       R"("responseTimeout":0,"heartbeatEnable":false,"interval":0})"},
      {"full old record",
       R"({"enable":true,"accountID":"1234","heartbeatEnable":true,"interval":30,"recvComHeartbeatAck":true,)"
       R"("retransmissionTimes":-1,"responseTimeout":15,"protocol":"p","idToken":"ADM-CID","compatibility":"MLR2000",)"
       R"("reciverNum":"02","reciverNumEnable":true,"lineNum":"3","mode":1,"transforwardMode":1,"connectionType":1,)"
       R"("address":"192.0.2.9","port":7000,"encryptionType":"AES","encryptionKey":"k","serialPort":"COM3",)"
       R"("serialBaudRate":19200,"serialDataBits":7,"serialStopBits":1.5,"serialParity":"Odd"})",
       R"({"mode":1,"transforwardMode":1,"connectionType":1,"address":"192.0.2.9","port":7000,"secondaryEnable":false,)"
       R"("secondaryAddress":"","secondaryPort":2024,"lineNum":"3","retransmissionTimes":-1,"responseTimeout":15,)"
       R"("heartbeatEnable":true,"interval":30})",
       R"({"compatibility":"MLR2000","mode":1,"transforwardMode":1,"connectionType":1,"address":"192.0.2.9",)"
       R"("port":7000,"secondaryEnable":false,"secondaryAddress":"","secondaryPort":2024,"reciverNum":"02",)"
       R"("lineNum":"3","retransmissionTimes":-1,"responseTimeout":15,"heartbeatEnable":true,"interval":30,)"
       R"("serialPort":"COM3","serialBaudRate":19200,"serialDataBits":7,"serialStopBits":1.5,"serialParity":"Odd",)"
       R"("recvComHeartbeatAck":false})",
       R"({"idToken":"ADM-CID","mode":1,"transforwardMode":1,"connectionType":1,"address":"192.0.2.9","port":7000,)"
       R"("secondaryEnable":false,"secondaryAddress":"","secondaryPort":2024,"encryptionType":"AES",)"
       R"("encryptionKey":"k","reciverNum":"02","reciverNumEnable":true,"lineNum":"3","retransmissionTimes":-1,)"
       R"("responseTimeout":15,"heartbeatEnable":true,"interval":30})"},
  };
  // The same old record is converted by all three plugins, each giving its own field set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture<types::ManitouProtocolConfig> m;
    Fixture<types::TaviskProtocolConfig> t;
    Fixture<types::PomerinProtocolConfig> p;
    EXPECT_EQ(m.plugin.ParseNewProtocolCfgFromOldCfg(c.in).reply, c.manitou);
    EXPECT_EQ(t.plugin.ParseNewProtocolCfgFromOldCfg(c.in).reply, c.tavisk);
    EXPECT_EQ(p.plugin.ParseNewProtocolCfgFromOldCfg(c.in).reply, c.pomerin);
    // The conversion changes nothing in the plugin.
    EXPECT_EQ(p.plugin.getCurrentConfig().Port, 2024);
  }
  Fixture<types::PomerinProtocolConfig> p;
  applog::Capture log;
  // A port given as text fails to decode, with an empty reply.
  const rilko::CallResult r = p.plugin.ParseNewProtocolCfgFromOldCfg(R"({"port":"1"})");
  EXPECT_EQ(r.error, "Unmarshal CmsConfig fail");
  EXPECT_EQ(r.reply, "");
  EXPECT_TRUE(log.Contains(applog::Category::kError, "Unmarshal CmsConfig err:"));
}

TEST(NeedRestartForParams, AlwaysTrue) {
  Fixture<types::TaviskProtocolConfig> f;
  // Any argument, even an empty or non-JSON one, gives the same reply.
  for (const char* argument : {"", "anything", "{}"}) {
    const rilko::CallResult r = f.plugin.NeedRestartForParams(argument);
    EXPECT_EQ(r.reply, R"({"isVaildParams":true})");
    EXPECT_EQ(r.error, "");
  }
}

TEST(Init, StartValuesPerPlugin) {
  Fixture<types::ManitouProtocolConfig> m;
  Fixture<types::TaviskProtocolConfig> t;
  Fixture<types::PomerinProtocolConfig> p;
  // Only the manitou plugin starts with secondary port 0; the other two start with 2024.
  EXPECT_EQ(m.plugin.getCurrentConfig().SecondaryPort, 0);
  EXPECT_EQ(t.plugin.getCurrentConfig().SecondaryPort, 2024);
  EXPECT_EQ(p.plugin.getCurrentConfig().SecondaryPort, 2024);
  EXPECT_EQ(p.plugin.getCurrentConfig().EncryptionType, "None");
  EXPECT_EQ(t.plugin.getCurrentConfig().Compatibility, "MLR2");
  EXPECT_EQ(p.plugin.getMsgAbnormalCount(), 0);
}

}  // namespace
