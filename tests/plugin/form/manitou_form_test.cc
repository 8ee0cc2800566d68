/*
 * Checks BuildManitouForm, which merges submitted settings text with the current config into a
 * JSON control list. Each test passes the raw text, its decoded config and a current config.
 * Submitted keys win and unsubmitted keys show the current values. The reply is logged in the slow
 * category after "params:", and refused line numbers are logged as errors naming the pattern. The
 * secondary controls' disabled state and required rules follow the submitted switch, not the one
 * shown.
 */
#include "plugin/manitou/manitou_form.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/applog.h"
#include "form_test_util.h"

namespace manitou {
namespace {

using Config = types::ManitouProtocolConfig;
using formtest::ControlOf;
using formtest::ShownValue;

// Builds and parses one form. On failure it records a test failure and parses "null", so the
// caller gets a JSON null instead of an exception from value().
nlohmann::json Form(std::string_view text, const Config& current) {
  std::string error;
  auto reply = BuildManitouForm(text, formtest::Decoded<Config>(text), current, &error);
  EXPECT_TRUE(reply.has_value()) << error;
  return nlohmann::json::parse(reply.value_or("null"));
}

// The whole reply must equal the golden file text, so any change in key order or formatting of the
// list means regenerating the goldens.
TEST(ManitouForm, RepliesTheGoldenListAndLogsIt) {
  struct Case {
    const char* golden;
    const char* text;
  } cases[] = {
      {"manitou_default.json", "{}"},
      // Method and mode stay fixed at network client whatever is submitted.
      {"manitou_secondary.json",
       R"({"mode":0,"transforwardMode":1,"connectionType":1,"address":"cms-1.example.net","port":3000,)"
       R"("secondaryEnable":true,"secondaryAddress":"10.0.0.2","secondaryPort":3001,"lineNum":"42",)"
       R"("retransmissionTimes":5,"responseTimeout":30,"heartbeatEnable":false,"interval":120})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // A fresh capture per case, so the slow-log check sees only this case's records.
    applog::Capture capture;
    std::string error;
    auto reply = BuildManitouForm(c.text, formtest::Decoded<Config>(c.text),
                                  formtest::Defaults<Config>(), &error);
    ASSERT_TRUE(reply.has_value()) << error;
    EXPECT_EQ(*reply, formtest::ReadGolden(c.golden));
    EXPECT_TRUE(capture.Contains(applog::Category::kSlow, "params:" + *reply));
  }
}

TEST(ManitouForm, UnsubmittedKeysShowTheCurrentSettings) {
  Config current = formtest::Defaults<Config>();
  current.Port = 3000;
  current.Address = "current.example";
  // An empty address still counts as submitted. So port falls back to the current 3000 while
  // address shows "", and a submitted port 0 shows 0 rather than 3000.
  EXPECT_EQ(ShownValue(Form(R"({"address":""})", current), "port"), 3000);
  EXPECT_EQ(ShownValue(Form(R"({"port":0})", current), "port"), 0);
  EXPECT_EQ(ShownValue(Form(R"({"port":0})", current), "address"), "current.example");
  EXPECT_EQ(ShownValue(Form(R"({"address":""})", current), "address"), "");
}

TEST(ManitouForm, LineNumberMustBeOneToNineHundredNinetyNine) {
  struct Case {
    const char* submitted;
    const char* shown;
  } cases[] = {
      {"0", "1"}, {"012", "1"}, {"1000", "1"}, {"", "1"}, {"999", "999"}, {"7", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.submitted);
    applog::Capture capture;
    std::string text = std::string(R"({"lineNum":")") + c.submitted + "\"}";
    EXPECT_EQ(ShownValue(Form(text, formtest::Defaults<Config>()), "lineNum"), c.shown);
    // A case is refused exactly when the shown value differs from the submitted one. For example
    // "012" shows "1" and must log the rule, while "999" passes unchanged and logs nothing.
    bool refused = std::string(c.shown) != c.submitted;
    EXPECT_EQ(capture.Contains(applog::Category::kError, std::string("not match data:") + c.submitted +
                                                            ", rule: /^[1-9][0-9]{0,2}$/"),
              refused);
  }
  // A current value is shown as it is.
  Config current = formtest::Defaults<Config>();
  // The pattern applies to submitted text only: a current "0", which the rule would refuse, is
  // shown untouched.
  current.LineNum = "0";
  EXPECT_EQ(ShownValue(Form("{}", current), "lineNum"), "0");
}

TEST(ManitouForm, SecondaryRulesFollowTheSubmittedSwitchNotTheShownOne) {
  Config current = formtest::Defaults<Config>();
  current.SecondaryEnable = true;
  // The current config has the secondary on, but the submission leaves secondaryEnable out. The
  // switch shows true, yet the address and port stay disabled and not required.
  nlohmann::json list = Form(R"({"port":2024})", current);

  EXPECT_EQ(ShownValue(list, "secondaryEnable"), true);
  for (const char* prop : {"secondaryAddress", "secondaryPort"}) {
    SCOPED_TRACE(prop);
    nlohmann::json c = ControlOf(list, prop);
    EXPECT_EQ(c["horizontalControlList"][0]["disabled"], true);
    // Only rules carrying a required key are checked; other rules may sit beside them.
    for (const auto& rule : c["rules"]) {
      if (rule.contains("required")) {
        EXPECT_EQ(rule["required"], false);
      }
    }
  }
}

}  // namespace
}  // namespace manitou
