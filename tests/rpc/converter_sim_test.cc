// converter-sim's step parsing: scripts and command-line calls.

#include "sim/converter_sim.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Each array element becomes one step: call steps carry call, arg and async, where async is false
// and arg is empty when absent, sleep_ms becomes sleepMs, and wait "all" sets waitAll.
TEST(ConverterSimSteps, ScriptStepsOfEveryKind) {
  std::string error;
  auto steps = ParseScript(R"([{"call":"Notify","arg":"[]"},{"call":"Start","async":true},
                               {"call":"Config","arg":{"type":1}},{"sleep_ms":500},{"wait":"all"}])",
                           &error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 5u);
  EXPECT_EQ((*steps)[0].call, "Notify");
  EXPECT_EQ((*steps)[0].arg, "[]");
  EXPECT_FALSE((*steps)[0].async);
  EXPECT_TRUE((*steps)[1].async);
  EXPECT_EQ((*steps)[1].arg, "");
  EXPECT_EQ((*steps)[2].arg, R"({"type":1})");  // a JSON value goes as its text
  EXPECT_EQ((*steps)[3].sleepMs, 500);
  EXPECT_TRUE((*steps)[4].waitAll);
}

// Config steps become Config calls carrying the converter's request: the value object is
// serialized as a string into Value, and for cmsDynamicConfig the settings object is replaced by
// its Base64 text under pluginConfigValue.
TEST(ConverterSimSteps, ConfigStepsBuildTheConvertersRequests) {
  std::string error;
  auto steps = ParseScript(R"([{"transConfig":{"alarm":true}},
      {"cmsDynamicConfig":{"enable":true,"accountID":"1234","settings":{"port":7000}}}])", &error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].call, "Config");
  EXPECT_EQ((*steps)[0].arg, R"({"ConfigType":"transConfig","Value":"{\"alarm\":true}"})");
  // {"port":7000} in Base64 is eyJwb3J0Ijo3MDAwfQ==.
  EXPECT_EQ((*steps)[1].arg,
            R"({"ConfigType":"cmsDynamicConfig","Value":"{\"enable\":true,\"accountID\":\"1234\",)"
            R"(\"pluginConfigValue\":\"eyJwb3J0Ijo3MDAwfQ==\"}"})");
}

// Step numbers in errors count from 1, so a bad sleep_ms in the second element reports "step 2";
// only a substring of the error is checked.
TEST(ConverterSimSteps, MalformedScriptsAreRefusedWithTheStep) {
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"{", "script is not JSON"},
      {R"({"call":"X"})", "script must be a JSON array"},
      {R"([{"call":""}])", "step 1: \"call\" must be a method name"},
      {R"([{"call":"X"},{"sleep_ms":-1}])", "step 2: \"sleep_ms\""},
      {R"([{"wait":"some"}])", "step 1: \"wait\" must be \"all\""},
      {R"([{"call":"X","async":"yes"}])", "step 1: \"async\""},
      {R"([{"nothing":1}])", "step 1: expected"},
      {R"([3])", "step 1: not an object"},
      {R"([{"transConfig":[1]}])", "step 1: \"transConfig\" must be a JSON object"},
      {R"([{"cmsDynamicConfig":{"settings":"x"}}])", "step 1: \"settings\" must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string error;
    EXPECT_FALSE(ParseScript(c.script, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// until_result needs both every_ms and a positive times: times 0 or a missing every_ms refuses the
// script.
TEST(ConverterSimSteps, NotifyHandedInAgainUntilEveryEventHasAResult) {
  std::string error;
  auto steps = ParseScript(R"([{"call":"Notify","arg":"[]","until_result":{"every_ms":250,"times":8}}])",
                           &error);
  ASSERT_TRUE(steps) << error;
  EXPECT_EQ((*steps)[0].repeatEveryMs, 250);
  EXPECT_EQ((*steps)[0].repeatTimes, 8);
  EXPECT_FALSE(ParseScript(R"([{"call":"Notify","until_result":{"every_ms":250,"times":0}}])", &error));
  EXPECT_NE(error.find("step 1: \"until_result\""), std::string::npos) << error;
  EXPECT_FALSE(ParseScript(R"([{"call":"Notify","until_result":{"times":2}}])", &error));

  // A reply counts as complete when every element has a non-null status; an empty array passes,
  // while an empty string fails.
  EXPECT_TRUE(EveryEventHasResult(R"([{"key":"a","status":1},{"key":"b","status":3}])"));
  EXPECT_TRUE(EveryEventHasResult("[]"));
  EXPECT_FALSE(EveryEventHasResult(R"([{"key":"a","status":1},{"key":"b"}])"));
  EXPECT_FALSE(EveryEventHasResult(R"([{"key":"a","status":null}])"));
  EXPECT_FALSE(EveryEventHasResult(""));
}

// The arguments are "call" followed by method and argument pairs; a bare method name gets the
// PluginObject prefix, while a dotted name is kept as it stands.
TEST(ConverterSimSteps, CallArgumentsComeInPairs) {
  std::string error;
  auto steps = ParseCallArgs({"call", "GetProtocol", "", "RilkoRpc.Exit", "3"}, &error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ(FullMethodName((*steps)[0].call), "PluginObject.GetProtocol");
  EXPECT_EQ(FullMethodName((*steps)[1].call), "RilkoRpc.Exit");
  EXPECT_EQ((*steps)[1].arg, "3");
  // A method without its argument, the bare verb, any other verb and an empty list are all
  // refused.
  EXPECT_FALSE(ParseCallArgs({"call", "GetProtocol"}, &error));
  EXPECT_FALSE(ParseCallArgs({"call"}, &error));
  EXPECT_FALSE(ParseCallArgs({"run", "X", ""}, &error));
  EXPECT_FALSE(ParseCallArgs({}, &error));
}

}  // namespace
}  // namespace sim
