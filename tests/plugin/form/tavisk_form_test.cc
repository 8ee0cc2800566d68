/*
 * Checks BuildTaviskForm, which also takes a PortLister for serial ports. The submitted "mode" and
 * "transforwardMode" pick the controls: each of network client, server and serial gets its own
 * controls ahead of the always-present receiver and timing ones. Receiver and line numbers follow
 * digit-count patterns, and the line rule depends on the merged compatibility. The lister is
 * called only for the serial form. A failing lister logs an error and leaves an empty option list.
 */
#include "plugin/tavisk/tavisk_form.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "common/applog.h"
#include "form_test_util.h"

namespace tavisk {
namespace {

using Config = types::TaviskProtocolConfig;
using formtest::ControlOf;
using formtest::ShownValue;

// A fake lister that always succeeds with a fixed list. It bumps the optional counter on each
// call, so a test can prove when the form asks for ports.
PortLister Ports(std::vector<std::string> names, int* calls = nullptr) {
  return [names, calls](std::vector<std::string>* out, std::string*) {
    if (calls) ++*calls;
    *out = names;
    return true;
  };
}

// A lister that always fails, setting the given reason as its error text.
PortLister FailingPorts(std::string reason) {
  return [reason](std::vector<std::string>*, std::string* error) {
    *error = reason;
    return false;
  };
}

// The default lister returns no ports, which is enough for forms that are not serial.
nlohmann::json Form(std::string_view text, const Config& current, const PortLister& ports = Ports({})) {
  std::string error;
  auto reply = BuildTaviskForm(text, formtest::Decoded<Config>(text), current, ports, &error);
  EXPECT_TRUE(reply.has_value()) << error;
  return nlohmann::json::parse(reply.value_or("null"));
}

// Collects each control's ruleProp in order, so the control set and its order can be compared as
// one list.
std::vector<std::string> Props(const nlohmann::json& list) {
  std::vector<std::string> props;
  for (const auto& c : list) props.push_back(c["ruleProp"]);
  return props;
}

// A submission naming every setting, used to build the client default golden.
constexpr const char* kDefaultsText =
    R"({"compatibility":"MLR2","mode":1,"transforwardMode":0,"connectionType":0,"address":"",)"
    R"("port":2024,"secondaryEnable":false,"secondaryAddress":"","secondaryPort":2024,)"
    R"("reciverNum":"01","lineNum":"1","retransmissionTimes":-1,"responseTimeout":10,)"
    R"("heartbeatEnable":true,"interval":60,"serialPort":"","serialBaudRate":9600,"serialDataBits":8,)"
    R"("serialStopBits":1,"serialParity":"None","recvComHeartbeatAck":true})";

TEST(TaviskForm, RepliesTheGoldenListForEachConnection) {
  struct Case {
    const char* golden;
    const char* text;
    std::vector<std::string> ports;
  } cases[] = {
      {"tavisk_client_default.json", kDefaultsText, {}},
      {"tavisk_secondary.json",
       R"({"compatibility":"MLR2000","mode":1,"transforwardMode":0,"connectionType":1,)"
       R"("address":"192.0.2.1","port":5001,"secondaryEnable":true,"secondaryAddress":"192.0.2.2",)"
       R"("secondaryPort":5002,"reciverNum":"07","lineNum":"123"})",
       {}},
      {"tavisk_server.json", R"({"mode":1,"transforwardMode":1,"address":"192.0.2.9","port":6000})", {}},
      {"tavisk_serial_ports.json",
       R"({"mode":0,"serialPort":"/dev/ttyS1","serialBaudRate":115200,"serialDataBits":7,)"
       R"("serialStopBits":1.5,"serialParity":"Even","recvComHeartbeatAck":false})",
       {"/dev/ttyS0", "/dev/ttyS1"}},
      // No "mode": built as the serial form while the mode control shows the current mode.
      {"tavisk_serial_noports.json", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    applog::Capture capture;
    std::string error;
    // Each case gets its own lister, so the serial golden has two port choices and the no-ports
    // golden has none. The exact reply must also appear in the slow log after "params:".
    auto reply = BuildTaviskForm(c.text, formtest::Decoded<Config>(c.text), formtest::Defaults<Config>(),
                                 Ports(c.ports), &error);
    ASSERT_TRUE(reply.has_value()) << error;
    EXPECT_EQ(*reply, formtest::ReadGolden(c.golden));
    EXPECT_TRUE(capture.Contains(applog::Category::kSlow, "params:" + *reply));
  }
}

TEST(TaviskForm, ControlSetFollowsTheSubmittedMethodAndMode) {
  const std::vector<std::string> always = {"reciverNum", "lineNum", "retransmissionTimes",
                                           "responseTimeout", "heartbeatEnable", "interval"};
  // Expected list: the method-specific head, then the six always-present controls, then any tail.
  // Serial puts recvComHeartbeatAck last.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), always.begin(), always.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* text;
    std::vector<std::string> props;
  } cases[] = {
      {R"({"mode":1,"transforwardMode":0})",
       with({"compatibility", "mode", "transforwardMode", "connectionType", "address", "port",
             "secondaryEnable", "secondaryAddress", "secondaryPort"})},
      // Not submitted counts as client.
      {R"({"mode":1})",
       with({"compatibility", "mode", "transforwardMode", "connectionType", "address", "port",
             "secondaryEnable", "secondaryAddress", "secondaryPort"})},
      {R"({"mode":1,"transforwardMode":1})", with({"compatibility", "mode", "transforwardMode", "address", "port"})},
      {R"({"mode":1,"transforwardMode":2})", with({"compatibility", "mode", "transforwardMode"})},
      {R"({"mode":0,"transforwardMode":1})",
       with({"compatibility", "mode", "serialPort", "serialBaudRate", "serialDataBits", "serialStopBits",
             "serialParity"},
            {"recvComHeartbeatAck"})},
      {R"({"mode":2})", with({"compatibility", "mode"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // transforwardMode 2 and mode 2 keep only the head shown, so values outside the known ones add
    // no connection controls.
    EXPECT_EQ(Props(Form(c.text, formtest::Defaults<Config>())), c.props);
  }
}

TEST(TaviskForm, ModeAndTransforwardModeValues) {
  Config current = formtest::Defaults<Config>();
  current.TransforwardMode = 1;
  current.Mode = 0;
  // The current config is serial server, but the submission is network with no transforwardMode:
  // client (0) is shown, not the current 1.
  nlohmann::json list = Form(R"({"mode":1})", current);
  // Not submitted: the connection mode shows client, not the current server.
  EXPECT_EQ(ShownValue(list, "transforwardMode"), 0);
  EXPECT_EQ(ShownValue(list, "mode"), 1);
  EXPECT_EQ(ControlOf(list, "mode")["horizontalControlList"][0]["disabled"], false);

  list = Form(R"({"mode":1,"transforwardMode":1})", current);
  // With the network server submitted, the mode control is locked and the address shows 0.0.0.0.
  EXPECT_EQ(ControlOf(list, "mode")["horizontalControlList"][0]["disabled"], true);
  EXPECT_EQ(ShownValue(list, "address"), "0.0.0.0");

  list = Form(R"({"mode":0,"transforwardMode":1})", current);
  // Serial with transforwardMode 1 leaves mode enabled: the lock needs the network method as well.
  EXPECT_EQ(ControlOf(list, "mode")["horizontalControlList"][0]["disabled"], false);
}

TEST(TaviskForm, SecondaryAddressFollowsTheShownSwitchAndPortTheSubmittedOne) {
  Config current = formtest::Defaults<Config>();
  current.SecondaryEnable = true;
  // The current secondary is on and the submission leaves it out. The address control follows the
  // shown switch and stays enabled, while the port follows the submitted one and is disabled. Both
  // port rules, and the address's first, are not required.
  nlohmann::json list = Form(R"({"mode":1,"transforwardMode":0})", current);

  EXPECT_EQ(ShownValue(list, "secondaryEnable"), true);
  nlohmann::json address = ControlOf(list, "secondaryAddress");
  nlohmann::json port = ControlOf(list, "secondaryPort");
  EXPECT_EQ(address["horizontalControlList"][0]["disabled"], false);
  EXPECT_EQ(port["horizontalControlList"][0]["disabled"], true);
  EXPECT_EQ(address["rules"][0]["required"], false);
  EXPECT_EQ(port["rules"][0]["required"], false);
  EXPECT_EQ(port["rules"][1]["required"], false);
}

TEST(TaviskForm, ReceiverAndLineNumbersFollowTheirPatterns) {
  struct Case {
    const char* text;
    const char* currentCompatibility;
    const char* reciverNum;
    const char* lineNum;
    const char* help;        // also the rule's message
    const char* pattern;
    int refused;
  } cases[] = {
      {R"({"mode":1,"reciverNum":"1"})", "MLR2", "01", "1", "It must have 1 digits.", "/^[0-9]{1}$/", 1},
      {R"({"mode":1,"reciverNum":"99","lineNum":"12"})", "MLR2", "99", "1", "It must have 1 digits.",
       "/^[0-9]{1}$/", 1},
      // The current compatibility decides when none is submitted.
      {R"({"mode":1,"lineNum":"7"})", "MLR2000", "01", "001", "It must have 3 digits.", "/^[0-9]{3}$/", 1},
      {R"({"mode":1,"compatibility":"MLR2000","lineNum":"007"})", "MLR2", "01", "007",
       "It must have 3 digits.", "/^[0-9]{3}$/", 0},
      {R"({"mode":1,"compatibility":"","lineNum":"x"})", "MLR2000", "01", "1", "It must have 1 digits.",
       "/^[0-9]{1}$/", 1},
      // Any other compatibility has no line-number rule.
      {R"({"mode":1,"compatibility":"MLR3","lineNum":"abc"})", "MLR2", "01", "abc", "", "", 0},
  };
  // Counts pattern records per build. reciverNum must have two digits, so "1" is refused and "01"
  // shown. The line rule comes from the submitted compatibility, else the current one: a submitted
  // empty one still gets the one-digit rule, and an unknown one gets none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config current = formtest::Defaults<Config>();
    current.Compatibility = c.currentCompatibility;
    applog::Capture capture;
    nlohmann::json list = Form(c.text, current);
    EXPECT_EQ(ShownValue(list, "reciverNum"), c.reciverNum);
    EXPECT_EQ(ShownValue(list, "lineNum"), c.lineNum);
    nlohmann::json line = ControlOf(list, "lineNum");
    EXPECT_EQ(line["help"], c.help);
    EXPECT_EQ(line["rules"][0]["message"], c.help);
    EXPECT_EQ(line["rules"][0]["pattern"], c.pattern);
    EXPECT_EQ(capture.Count("not match data:"), c.refused);
  }
  applog::Capture capture;
  (void)Form(R"({"mode":1,"reciverNum":"1"})", formtest::Defaults<Config>());
  // The receiver rule is /^[0-9]{2}$/, checked through its log record with the default config.
  EXPECT_TRUE(capture.Contains(applog::Category::kError, "not match data:1, rule: /^[0-9]{2}$/"));
}

TEST(TaviskForm, PortListIsReadOnlyForTheSerialFormAndFailureLeavesNoChoices) {
  int calls = 0;
  (void)Form(R"({"mode":1})", formtest::Defaults<Config>(), Ports({"/dev/ttyS0"}, &calls));
  // A network form never calls the lister.
  EXPECT_EQ(calls, 0);

  applog::Capture capture;
  nlohmann::json list = Form(R"({"mode":0})", formtest::Defaults<Config>(), Ports({"/dev/ttyS0", "/dev/ttyUSB0"}, &calls));
  EXPECT_EQ(calls, 1);
  // Found ports are logged space-separated inside brackets, followed by one space.
  EXPECT_TRUE(capture.Contains(applog::Category::kSlow, "find coms:[/dev/ttyS0 /dev/ttyUSB0] "));
  EXPECT_EQ(ControlOf(list, "serialPort")["horizontalControlList"][0]["option"].size(), 2u);

  capture.Clear();
  // On failure the reason is logged as an error and no found-ports record is written. The serial
  // port option list is an empty array, not null or missing.
  list = Form(R"({"mode":0})", formtest::Defaults<Config>(), FailingPorts("no sysfs"));
  EXPECT_TRUE(capture.Contains(applog::Category::kError, "GetPortsList fail, err:no sysfs"));
  EXPECT_FALSE(capture.Contains("find coms:"));
  nlohmann::json options = ControlOf(list, "serialPort")["horizontalControlList"][0]["option"];
  EXPECT_TRUE(options.is_array());
  EXPECT_TRUE(options.empty());
}

}  // namespace
}  // namespace tavisk
