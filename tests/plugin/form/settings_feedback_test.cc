// The settings feedback of Config with each plugin's own form: settings the
// plugin does not know and values its form would not allow are named once,
// with the limit, and taken as they are.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/applog.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "plugin/manitou/manitou_protocol.h"
#include "plugin/plugin_object.h"
#include "plugin/pomerin/pomerin_protocol.h"
#include "plugin/tavisk/tavisk_protocol.h"
#include "types/json.h"

namespace {

// Wraps plugin settings as a CMS dynamic-config request. The settings JSON is base64-encoded into
// pluginConfigValue, and that object is quoted again to become the string Value of the outer
// request.
std::string CmsRequest(const std::string& settingsJson) {
  const std::string value = R"({"enable":true,"accountID":"1234","protocol":"x","pluginConfigValue":")" +
                            common::Base64Encode(settingsJson) + R"("})";
  return R"({"ConfigType":"cmsDynamicConfig","Value":)" + types::json::Quote(value) + "}";
}

// Config with `settings` on a fresh plugin of `protocol`; the feedback
// records it wrote, and the settings it holds afterwards.
template <typename ConfigT, typename ProtocolT>
std::vector<std::string> Feedback(const std::string& settings, ConfigT* after = nullptr) {
  // A fresh plugin per call, so state left by one case never reaches another.
  common::FakeClock clock;
  plugin::PluginObject<ConfigT> plugin(std::make_unique<ProtocolT>(), clock);
  plugin.Init();
  // Capture starts after Init, so only records written while handling Config are seen.
  applog::Capture capture;
  const rilko::CallResult result = plugin.Config(CmsRequest(settings));
  EXPECT_EQ(result.error, "");
  std::vector<std::string> records;
  for (const auto& r : capture.Records()) {
    // Only records starting with "setting " count as feedback, and each must be in the error
    // category. Any other record is ignored here.
    if (r.text.rfind("setting ", 0) == 0) {
      EXPECT_EQ(r.category, applog::Category::kError) << r.text;
      records.push_back(r.text);
    }
  }
  // Copies out the config the plugin holds after the merge, for callers that check what was kept.
  if (after != nullptr) *after = plugin.getCurrentConfig();
  return records;
}

using Pomerin = types::PomerinProtocolConfig;
using Manitou = types::ManitouProtocolConfig;
using Tavisk = types::TaviskProtocolConfig;

// Shorthands binding each plugin's config type to its protocol class.
std::vector<std::string> PomerinFeedback(const std::string& s) { return Feedback<Pomerin, pomerin::PomerinProtocol>(s); }
std::vector<std::string> ManitouFeedback(const std::string& s) { return Feedback<Manitou, manitou::ManitouProtocol>(s); }
std::vector<std::string> TaviskFeedback(const std::string& s) { return Feedback<Tavisk, tavisk::TaviskProtocol>(s); }

TEST(SettingsFeedback, UnknownSettingsAreNamed) {
  // Each misspelt key is named once, in the order it appears, and the known "address" between them
  // raises nothing.
  EXPECT_EQ(PomerinFeedback(R"({"portt":7000,"address":"192.0.2.1","respnseTimeout":10})"),
            (std::vector<std::string>{R"(setting "portt" is not a setting of this plugin; ignored)",
                                      R"(setting "respnseTimeout" is not a setting of this plugin; ignored)"}));
  // The decoder would take "Port", but the merge does not: the key meant is named.
  EXPECT_EQ(ManitouFeedback(R"({"Port":7000})"),
            (std::vector<std::string>{R"(setting "Port" is not a setting of this plugin; ignored (settings keys )"
                                      R"(are matched letter for letter: "port"))"}));
  // A setting of another plugin is none of this one's.
  EXPECT_EQ(ManitouFeedback(R"({"idToken":"DCS"})"),
            (std::vector<std::string>{R"(setting "idToken" is not a setting of this plugin; ignored)"}));
  // Control bytes and long names are escaped and cut.
  EXPECT_EQ(TaviskFeedback("{\"a\\u0001b\":1}"),
            (std::vector<std::string>{R"(setting "a\u0001b" is not a setting of this plugin; ignored)"}));
  // A 100-character name is cut to its first 64 characters followed by "...".
  const std::string longName(100, 'x');
  EXPECT_EQ(TaviskFeedback("{\"" + longName + "\":1}"),
            (std::vector<std::string>{"setting \"" + std::string(64, 'x') +
                                      "...\" is not a setting of this plugin; ignored"}));
}

TEST(SettingsFeedback, ValuesOutsideTheFormAreNamedWithTheLimit) {
  struct Case {
    const char* plugin;
    std::string settings;
    std::vector<std::string> records;
  } cases[] = {
      {"pomerin", R"({"port":70000})",
       {R"(setting "port" is 70000, outside the form's range 1 to 65535; taken as given)"}},
      {"pomerin", R"({"responseTimeout":2,"interval":10})",
       {R"(setting "responseTimeout" is 2, outside the form's range 5 to 60; taken as given)",
        R"(setting "interval" is 10, outside the form's range 30 to 86400; taken as given)"}},
      {"pomerin", R"({"retransmissionTimes":1})",
       {R"(setting "retransmissionTimes" is 1, not one of the form's choices -1, 3, 5, 10, 20; taken as given)"}},
      // pomerin offers the network client only.
      {"pomerin", R"({"mode":0,"transforwardMode":1})",
       {R"(setting "mode" is 0, not one of the form's choices 1; taken as given)",
        R"(setting "transforwardMode" is 1, not one of the form's choices 0; taken as given)"}},
      {"pomerin", R"({"idToken":"SIA","encryptionType":"aes"})",
       {R"(setting "idToken" is "SIA", not one of the form's choices "DCS", "ContactID"; taken as given)",
        R"(setting "encryptionType" is "aes", not one of the form's choices "None", "AES"; taken as given)"}},
      {"pomerin", R"({"lineNum":"12G"})",
       {R"(setting "lineNum" is "12G", which the form's rule /^[0-9a-fA-F]{1,6}$/ refuses )"
        R"((Hexadecimal, 0-FFFFFF); taken as given)"}},
      // The receiver number counts only when it is sent.
      {"pomerin", R"({"reciverNum":"1234567","reciverNumEnable":false})", {}},
      {"pomerin", R"({"reciverNum":"1234567","reciverNumEnable":true})",
       {R"(setting "reciverNum" is "1234567", which the form's rule /^[0-9a-fA-F]{1,6}$/ refuses )"
        R"((Hexadecimal, 0-FFFFFF); taken as given)"}},
      {"pomerin", R"({"address":")" + std::string(70, 'a') + R"("})",
       {R"(setting "address" is 70 characters long, more than the form's 64; taken as given)"}},
      // The secondary receiver's port counts only when the secondary is on.
      {"pomerin", R"({"secondaryEnable":false,"secondaryPort":0})", {}},
      {"pomerin", R"({"secondaryEnable":true,"secondaryAddress":"192.0.2.2","secondaryPort":0})",
       {R"(setting "secondaryPort" is 0, outside the form's range 1 to 65535; taken as given)"}},
      {"manitou", R"({"lineNum":"1000","heartbeatEnable":true})",
       {R"(setting "lineNum" is "1000", which the form's rule /^[1-9][0-9]{0,2}$/ refuses )"
        R"((Please enter.); taken as given)"}},
      {"tavisk", R"({"compatibility":"MLR3","lineNum":"1"})",
       {R"(setting "compatibility" is "MLR3", not one of the form's choices "MLR2", "MLR2000"; taken as given)"}},
      {"tavisk", R"({"compatibility":"MLR2000","lineNum":"1"})",
       {R"(setting "lineNum" is "1", which the form's rule /^[0-9]{3}$/ refuses (It must have 3 digits.); )"
        R"(taken as given)"}},
      // The serial settings count in serial mode; the port is not checked
      // against the machine's list.
      {"tavisk", R"({"mode":1,"serialBaudRate":1234})", {}},
      {"tavisk", R"({"mode":0,"serialPort":"/dev/nothing","serialBaudRate":1234,"serialStopBits":3})",
       {R"(setting "serialBaudRate" is 1234, not one of the form's choices 110, 300, 600, 1200, 2400, 4800, )"
        R"(9600, 14400, 19200, 38400, 57600, 115200; taken as given)",
        R"(setting "serialStopBits" is 3, not one of the form's choices 1, 1.5, 2; taken as given)"}},
      {"tavisk", R"({"mode":0,"serialStopBits":1.5,"serialParity":"Even"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + c.settings);
    const std::string plugin = c.plugin;
    // Dispatches by plugin name: pomerin and manitou by name, and any other name goes to tavisk.
    const auto records = plugin == "pomerin"   ? PomerinFeedback(c.settings)
                         : plugin == "manitou" ? ManitouFeedback(c.settings)
                                               : TaviskFeedback(c.settings);
    // The comparison is exact, so a value named twice or an extra record fails the case, and an
    // empty list demands complete silence.
    EXPECT_EQ(records, c.records);
  }
}

TEST(SettingsFeedback, TheEncryptionKeyIsNeverWritten) {
  // The key fails the rule only through its last characters. Every record is searched for that
  // "EEGG" tail, while the record naming the setting and its rule must still appear.
  const std::string key = "00112233445566778899AABBCCDDEEGG";  // G is no hex digit
  common::FakeClock clock;
  plugin::PluginObject<Pomerin> plugin(std::make_unique<pomerin::PomerinProtocol>(), clock);
  plugin.Init();
  applog::Capture capture;
  (void)plugin.Config(CmsRequest(R"({"encryptionType":"AES","encryptionKey":")" + key + R"("})"));
  // Set when any record is exactly the rule message for encryptionKey, which names the rule but
  // never the value.
  bool named = false;
  for (const auto& r : capture.Records()) {
    EXPECT_EQ(r.text.find("EEGG"), std::string::npos) << r.text;
    named |= r.text == R"(setting "encryptionKey" does not match the form's rule /^[0-9a-fA-F]{32}$/ )"
                       R"((You must enter 32 digits. The digits are in hexadecimal.); taken as given)";
  }
  EXPECT_TRUE(named);
}

// Settings a converter's form would send raise nothing; whatever is named is
// still taken as given.
TEST(SettingsFeedback, FormSettingsAreQuietAndNamedOnesAreStillTaken) {
  // Every value here is one the form offers, so no record at all is written.
  EXPECT_TRUE(PomerinFeedback(R"({"idToken":"ContactID","mode":1,"transforwardMode":0,"connectionType":0,)"
                              R"("address":"192.0.2.1","port":7000,"secondaryEnable":false,"secondaryAddress":"",)"
                              R"("secondaryPort":2024,"encryptionType":"AES",)"
                              R"("encryptionKey":"000102030405060708090A0B0C0D0E0F","reciverNum":"1",)"
                              R"("reciverNumEnable":true,"lineNum":"2","retransmissionTimes":3,)"
                              R"("responseTimeout":5,"heartbeatEnable":true,"interval":60})")
                  .empty());
  EXPECT_TRUE(TaviskFeedback(R"({"compatibility":"MLR2000","mode":0,"serialPort":"/dev/ttyUSB0",)"
                             R"("serialBaudRate":9600,"serialDataBits":8,"serialStopBits":2,"serialParity":"Mark",)"
                             R"("reciverNum":"01","lineNum":"001","retransmissionTimes":-1,"responseTimeout":60,)"
                             R"("heartbeatEnable":false,"interval":86400,"recvComHeartbeatAck":true})")
                  .empty());
  EXPECT_TRUE(ManitouFeedback(R"({"mode":1,"transforwardMode":0,"connectionType":1,"address":"cms.example",)"
                              R"("port":65535,"lineNum":"999","retransmissionTimes":20,"responseTimeout":60})")
                  .empty());

  Pomerin after;
  // Expects two records: port 70000 outside 1 to 65535, and the unknown key "Interval".
  const auto records = Feedback<Pomerin, pomerin::PomerinProtocol>(R"({"port":70000,"Interval":5})", &after);
  EXPECT_EQ(records.size(), 2u);
  // The out-of-range port is kept as given, not clamped or reset.
  EXPECT_EQ(after.Port, 70000);
  EXPECT_EQ(after.Interval, 60);  // "Interval" is not "interval": the merge leaves it
}

}  // namespace
