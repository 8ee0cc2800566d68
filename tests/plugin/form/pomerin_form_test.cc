/*
 * Checks BuildPomerinForm against golden replies and the rules for merging submitted text with the
 * current config. Receiver and line numbers are checked against a hex pattern only when submitted.
 * A refused number shows "0" and logs one error naming the value and the rule. The encryption key
 * appears in the reply but is blanked in the slow log. The key control is disabled only when the
 * merged encryption type is exactly "None", and the secondary controls follow the submitted
 * switch.
 */
#include "plugin/pomerin/pomerin_form.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "common/applog.h"
#include "form_test_util.h"

namespace pomerin {
namespace {

using Config = types::PomerinProtocolConfig;
using formtest::ControlOf;
using formtest::ShownValue;

// A 32-digit hex key; the tests search every log record for this text to prove the key is never
// written.
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// Builds and parses one form; a failed build records a test failure and yields a JSON null.
nlohmann::json Form(std::string_view text, const Config& current) {
  std::string error;
  auto reply = BuildPomerinForm(text, formtest::Decoded<Config>(text), current, &error);
  EXPECT_TRUE(reply.has_value()) << error;
  return nlohmann::json::parse(reply.value_or("null"));
}

TEST(PomerinForm, RepliesTheGoldenList) {
  struct Case {
    const char* golden;
    const char* text;
    // Edits the current config before the build, so a case can show that refused numbers do not
    // fall back to current values.
    std::function<void(Config&)> current;
    std::vector<std::string> refused;  // values the pattern check must log
  } cases[] = {
      {"pomerin_default.json", "{}", [](Config&) {}, {}},
      {"pomerin_aes.json",
       R"({"idToken":"DCS","mode":0,"transforwardMode":1,"address":"192.0.2.10","port":12000,)"
       R"("secondaryEnable":true,"secondaryAddress":"192.0.2.11","secondaryPort":12001,)"
       R"("encryptionType":"AES","encryptionKey":"00112233445566778899aabbccddeeff",)"
       R"("reciverNum":"a1B2","reciverNumEnable":true,"lineNum":"FF"})",
       [](Config&) {},
       {}},
      // A refused number shows "0", not the current value.
      {"pomerin_bad_numbers.json", R"({"reciverNum":"1234567","reciverNumEnable":true,"lineNum":"12G"})",
       [](Config& c) {
         // Current values unlike both the refused text and "0", so the golden proves neither is
         // copied into the reply.
         c.ReciverNum = "AB";
         c.LineNum = "CD";
       },
       {"not match data:1234567, rule: /^[0-9a-fA-F]{1,6}$/",
        "not match data:12G, rule: /^[0-9a-fA-F]{1,6}$/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    Config current = formtest::Defaults<Config>();
    c.current(current);
    applog::Capture capture;
    std::string error;
    auto reply = BuildPomerinForm(c.text, formtest::Decoded<Config>(c.text), current, &error);
    ASSERT_TRUE(reply.has_value()) << error;
    EXPECT_EQ(*reply, formtest::ReadGolden(c.golden));
    for (const std::string& record : c.refused) {
      EXPECT_TRUE(capture.Contains(applog::Category::kError, record)) << record;
    }
    // Counting every "not match data:" record also proves that no other value was refused.
    EXPECT_EQ(capture.Count("not match data:"), static_cast<int>(c.refused.size()));
  }
}

TEST(PomerinForm, TheKeyIsRepliedButNeverLogged) {
  const std::string text = std::string(R"({"encryptionType":"AES","encryptionKey":")") + kKey + "\"}";
  Config current = formtest::Defaults<Config>();
  applog::Capture capture;
  std::string error;

  auto reply = BuildPomerinForm(text, formtest::Decoded<Config>(text), current, &error);

  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find(kKey), std::string::npos);
  // The slow log carries the params with encryptionKey emptied, while the reply itself holds the
  // key.
  EXPECT_TRUE(capture.Contains(applog::Category::kSlow, R"("encryptionKey":"")"));
  EXPECT_FALSE(capture.Contains(kKey));

  // Not submitted: the current key is shown, and still not logged.
  current.EncryptionKey = kKey;
  // Cleared so the second check sees only records from this build.
  capture.Clear();
  EXPECT_EQ(ShownValue(Form(R"({"port":1})", current), "encryptionKey"), kKey);
  EXPECT_FALSE(capture.Contains(kKey));
}

// The merged type is the submitted one if present, else the current one. "None" submitted over a
// current "AES" disables the key, while a lower-case "none" does not match and leaves it enabled.
TEST(PomerinForm, KeyControlIsDisabledOnlyForTheMergedTypeNone) {
  struct Case {
    const char* text;
    const char* currentType;
    bool disabled;
  } cases[] = {
      {R"({"encryptionType":"None"})", "AES", true},
      {R"({"encryptionType":"AES"})", "None", false},
      {R"({"encryptionType":"none"})", "None", false},  // exact text only
      {R"({"port":1})", "AES", false},
      {R"({"port":1})", "None", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " current " + c.currentType);
    Config current = formtest::Defaults<Config>();
    current.EncryptionType = c.currentType;
    nlohmann::json key = ControlOf(Form(c.text, current), "encryptionKey");
    EXPECT_EQ(key["horizontalControlList"][0]["disabled"], c.disabled);
  }
}

// A submitted "a1" passes the hex rule and is shown, while "12G" or an empty lineNum is refused
// and shows "0". A reciverNum left out keeps the current "AB".
TEST(PomerinForm, NumbersAreCheckedOnlyWhenSubmitted) {
  struct Case {
    const char* text;
    const char* reciverNum;
    const char* lineNum;
  } cases[] = {
      {R"({"lineNum":"12G"})", "AB", "0"},
      {R"({"lineNum":"a1"})", "AB", "a1"},
      {R"({"reciverNum":"FFFFFF","lineNum":""})", "FFFFFF", "0"},
      {R"({"port":1})", "AB", "zz"},  // current values shown unchecked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config current = formtest::Defaults<Config>();
    current.ReciverNum = "AB";
    // "zz" is not hex, so seeing it shown proves current values skip the check.
    current.LineNum = "zz";
    nlohmann::json list = Form(c.text, current);
    EXPECT_EQ(ShownValue(list, "reciverNum"), c.reciverNum);
    EXPECT_EQ(ShownValue(list, "lineNum"), c.lineNum);
  }
}

TEST(PomerinForm, SecondaryRulesFollowTheSubmittedSwitchNotTheShownOne) {
  Config current = formtest::Defaults<Config>();
  current.SecondaryEnable = true;
  nlohmann::json list = Form(R"({"port":2024})", current);

  EXPECT_EQ(ShownValue(list, "secondaryEnable"), true);
  for (const char* prop : {"secondaryAddress", "secondaryPort"}) {
    SCOPED_TRACE(prop);
    nlohmann::json c = ControlOf(list, prop);
    EXPECT_EQ(c["horizontalControlList"][0]["disabled"], true);
    // For the secondary controls the first rule is the required one, and it is off.
    EXPECT_EQ(c["rules"][0]["required"], false);
  }
}

}  // namespace
}  // namespace pomerin
