/*
 * Checks the form descriptor helpers: label texts looked up by number, the JSON written for
 * control lists, and the reply and log record built by AssembleParams. It also checks the two
 * helpers that pick which value a control shows. Expected JSON is compared as text, so key order,
 * number formatting and escaping all matter. The value helpers look for the quoted key as plain
 * text in the submitted settings rather than parsing them.
 */
#include "plugin/form/form_descriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/applog.h"

namespace form {
namespace {

// Known keys come in groups starting at 1000, 2000 and 3000. A key just past a group, below the
// groups or negative gives an empty text.
TEST(FormLabel, GivesTheEnglishTextOrEmptyForAnUnknownKey) {
  struct Case {
    int key;
    const char* text;
  } cases[] = {
      {1000, "Data Format"},
      {1031, "Listen for COM port heartbeat answers"},
      {2008, "Heartbeat interval must be an integer between 30 and 86,400."},
      {2011, "It must have 1 digits."},
      {3002, "None"},
      {3007, "None"},
      {3011, "Space"},
      {0, ""},
      {999, ""},
      {1032, ""},
      {2013, ""},
      {3012, ""},
      {-1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FormLabel(c.key), c.text);
  }
}

// Wraps one record in a select control with label "L", a colon, an empty help and no rules, so
// each test varies only the record.
ControlParam OneControl(ControlInfo info) {
  return MakeControl("select", "L", true, "", {}, {std::move(info)});
}

// With no rules the control writes "rules":null. A record with no options writes "option":null
// unless emptyOptionAsArray asks for []. An empty control list is written as null, not [].
TEST(WriteControlParams, EmptyListsAreNullUnlessTheRecordAsksForAnArray) {
  ControlInfo plain = MakeInfo(layout::kSelect, "serialPort", std::string("a"));
  ControlInfo asArray = plain;
  asArray.emptyOptionAsArray = true;
  std::string out, error;

  ASSERT_TRUE(WriteControlParams({OneControl(plain)}, &out, &error));
  EXPECT_EQ(out,
            R"([{"type":"select","label":"L","colon":true,"help":"","rules":null,"ruleProp":"serialPort",)"
            R"("horizontalControlList":[{"prop":"serialPort","serialPort":"a","related":false,"disabled":false,"option":null}]}])");
  ASSERT_TRUE(WriteControlParams({OneControl(asArray)}, &out, &error));
  EXPECT_NE(out.find(R"("option":[]})"), std::string::npos) << out;
  ASSERT_TRUE(WriteControlParams({}, &out, &error));
  EXPECT_EQ(out, "null");
}

TEST(WriteControlParams, WritesTypedOptionValuesAndGoEscapedTexts) {
  ControlInfo info = MakeInfo(layout::kSelect, "serialStopBits", 1.5f);
  info.option = {{1.0f, "1"}, {1.5f, "1.5"}, {2.0f, "2"}, {int64_t{-1}, "<&>"}, {false, "\"q\"\\"},
                 {std::string("t\n"), "x"}};
  std::string out, error;
  ASSERT_TRUE(WriteControlParams({OneControl(info)}, &out, &error));
  EXPECT_NE(out.find(R"("serialStopBits":1.5,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("option":[{"value":1,"valueLabel":"1"},{"value":1.5,"valueLabel":"1.5"},)"
                     R"({"value":2,"valueLabel":"2"},{"value":-1,"valueLabel":"\u003c\u0026\u003e"},)"
                     R"({"value":false,"valueLabel":"\"q\"\\"},{"value":"t\n","valueLabel":"x"}])"),
            std::string::npos)
      << out;
}

TEST(WriteControlParams, RuleRecordsCarryTheirKeysInOrder) {
  ControlParam c = MakeControl("textInput", "", false, "", {}, {MakeInfo(layout::kSwitch, "p", true)});
  // Rules appear in the order given, and each kind writes only its own keys in a fixed order. So
  // NumberRuleInfo(true, 1, 9, "n") writes max 9 before min 1, and MaxTextLenRuleInfo(64) writes
  // only max and a blur trigger.
  c.rules = {RequiredRuleInfo(true), RequiredMessageRuleInfo(false, "m"), NumberRuleInfo(true, 1, 9, "n"),
             MaxTextLenRuleInfo(64), PatternRuleInfo(false, "p", "/^a$/")};
  std::string out, error;
  ASSERT_TRUE(WriteControlParams({c}, &out, &error));
  EXPECT_NE(out.find(R"("rules":[{"required":true},{"required":false,"trigger":"blur","message":"m"},)"
                     R"({"required":true,"type":"integer","max":9,"min":1,"trigger":"blur","message":"n"},)"
                     R"({"max":64,"trigger":"blur"},)"
                     R"({"required":false,"trigger":"blur","message":"p","pattern":"/^a$/"}],)"),
            std::string::npos)
      << out;
}

TEST(AssembleParams, LogsTheListOnSuccessWithHiddenValuesBlanked) {
  ControlInfo key = MakeInfo(layout::kInput, "encryptionKey", std::string("00112233445566778899AABBCCDDEEFF"));
  ControlInfo other = MakeInfo(layout::kInput, "address", std::string("cms"));
  std::vector<ControlParam> controls = {OneControl(key), OneControl(other)};
  const std::string_view hidden[] = {"encryptionKey"};
  applog::Capture capture;
  std::string error;

  // The reply keeps the real encryptionKey value. The single slow-category record, beginning
  // "params:[", shows that value as an empty string and the other value unchanged.
  auto reply = AssembleParams(controls, "{}", hidden, &error);

  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find(R"("encryptionKey":"00112233445566778899AABBCCDDEEFF")"), std::string::npos);
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, applog::Category::kSlow);
  EXPECT_EQ(records[0].text.rfind("params:[", 0), 0u) << records[0].text;
  EXPECT_NE(records[0].text.find(R"("encryptionKey":"")"), std::string::npos);
  EXPECT_NE(records[0].text.find(R"("address":"cms")"), std::string::npos);
  EXPECT_FALSE(capture.Contains("00112233"));
}

TEST(AssembleParams, AnUnencodableValueFailsWithTheErrorRecord) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    ControlInfo info = MakeInfo(layout::kSelect, "serialStopBits", bad);
    applog::Capture capture;
    std::string error;

    // NaN and infinity cannot be written as JSON numbers, so the reply is empty and the error
    // names the failure. The error record carries the submitted settings, and no "params:" record
    // is written.
    auto reply = AssembleParams({OneControl(info)}, R"({"serialStopBits":1})", {}, &error);

    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(error, "marshal paramRet fail");
    EXPECT_TRUE(capture.Contains(applog::Category::kError,
                                 R"(Marshal paramRet fail, Marshal CMSCONFIG:{"serialStopBits":1}, err:)"));
    EXPECT_FALSE(capture.Contains("params:"));
  }
}

// MergedValue shows the submitted value whenever the text contains "address" in quotes anywhere,
// even inside a nested object, and otherwise shows the current value. The match is case-sensitive,
// and an empty text shows the current value.
TEST(MergedValue, TakesTheSubmittedValueOnlyWhenTheQuotedKeyOccurs) {
  const std::string submitted = "", current = "10.0.0.1";
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {R"({"port":1})", "10.0.0.1"},
      {R"({"address":""})", ""},
      {R"({"Address":""})", "10.0.0.1"},  // decoded, but the plain search is case-sensitive
      {R"({"x":{"address":"y"}})", ""},   // a plain text search, not a parse
      {"", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MergedValue(c.text, "address", submitted, current), c.shown);
  }
}

TEST(CheckedValue, ShowsASubmittedValueOnlyWhenItMatchesThePattern) {
  struct Case {
    const char* text;
    const char* submitted;
    const char* shown;
    bool logged;
  } cases[] = {
      {R"({"reciverNum":"01"})", "01", "01", false},
      {R"({"reciverNum":"1"})", "1", "xx", true},
      {R"({"reciverNum":"001"})", "001", "xx", true},
      {R"({"reciverNum":"0a"})", "0a", "xx", true},
      {R"({"port":1})", "1", "cur", false},  // not submitted: the current value, unchecked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    applog::Capture capture;
    // A submitted value that fails the anchored two-digit pattern, such as "1" or "001", is
    // replaced by the fallback "xx" and logged as an error. A key absent from the text shows the
    // current value "cur" without any check.
    EXPECT_EQ(CheckedValue(c.text, "reciverNum", c.submitted, "cur", "/^[0-9]{2}$/", "xx"), c.shown);
    EXPECT_EQ(capture.Contains(applog::Category::kError,
                               std::string("not match data:") + c.submitted + ", rule: /^[0-9]{2}$/"),
              c.logged);
  }
}

}  // namespace
}  // namespace form
