/*
 * Checks IsMatchRule against a table of values and patterns, with or without enclosing slashes,
 * searched without implied anchors and read per UTF-8 character. Each refusal, an invalid pattern
 * included, must leave exactly one error record "not match data:<value>, rule: <pattern>" in an
 * applog::Capture, and each match none.
 */
#include "common/pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "common/applog.h"

namespace common {
namespace {

TEST(IsMatchRule, ChecksValueAndRecordsEachRefusal) {
  struct Case {
    const char* name;
    const char* value;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"two digits", "01", "/^[0-9]{2}$/", true},
      {"one digit", "1", "/^[0-9]{2}$/", false},
      {"three digits", "001", "/^[0-9]{2}$/", false},
      {"letter", "0a", "/^[0-9]{2}$/", false},
      {"empty value", "", "/^[0-9]{2}$/", false},
      {"unanchored pattern searches", "ab12cd", "/[0-9]+/", true},
      {"anchored start only", "12cd", "/^[0-9]{2}/", true},
      {"trailing line feed is no match for $", "01\n", "/^[0-9]{2}$/", false},
      {"slashes inside are removed too", "ab", "/^a/b$/", true},
      {"pattern without slashes", "7", "^[0-9]{1}$", true},
      {"hex device id", "00aF12", "/^[0-9a-fA-F]{4,16}$/", true},
      {"perl class", "a_1", "/^\\w+$/", true},
      {"utf-8 value counts characters", "\xc3\xa9", "/^.$/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so only this case's records are counted.
    applog::Capture capture;
    EXPECT_EQ(IsMatchRule(c.value, c.pattern), c.match);
    std::string record = std::string("not match data:") + c.value + ", rule: " + c.pattern;
    if (c.match) {
      EXPECT_TRUE(capture.Records().empty());
    } else {
      // ASSERT rather than EXPECT, so index 0 below is never read from an empty list.
      ASSERT_EQ(capture.Records().size(), 1u);
      EXPECT_EQ(capture.Records()[0].category, applog::Category::kError);
      EXPECT_EQ(capture.Records()[0].text, record);
    }
  }
}

TEST(IsMatchRule, InvalidPatternIsRefusedWithRecord) {
  // An unclosed class, an unclosed group and reversed repetition bounds must each give false plus
  // one record rather than throw.
  for (const char* pattern : {"/^[0-9$/", "/(a/", "/a{2,1}/"}) {
    SCOPED_TRACE(pattern);
    applog::Capture capture;
    EXPECT_FALSE(IsMatchRule("anything", pattern));
    EXPECT_EQ(capture.Count(std::string("not match data:anything, rule: ") + pattern), 1);
  }
}

// Alternating a matching and a failing value with one pattern shows that an earlier call leaves
// nothing behind that changes the next answer.
TEST(IsMatchRule, SamePatternGivesSameAnswerWhenReused) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(IsMatchRule("42", "/^[0-9]{2}$/"));
    EXPECT_FALSE(IsMatchRule("4", "/^[0-9]{2}$/"));
  }
}

}  // namespace
}  // namespace common
