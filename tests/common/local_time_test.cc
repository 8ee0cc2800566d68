#include "common/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <iostream>
#include <string>

#include "testing/time_zone.h"

namespace common {
namespace {

// Sets TZ for one test and restores the process's zone afterwards.
class LocalTimeTest : public ::testing::Test {
 protected:
  void TearDown() override { testing_support::RestoreTimeZone(); }
};

TEST_F(LocalTimeTest, FormatsInstantInTheLocalZone) {
  struct Case {
    const char* zone;
    int64_t unix;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", 1709802300, "2024-03-07 09:05:00"},
      {"CST-8", 1709773500, "2024-03-07 09:05:00"},
      {"IST-5:30", 1709782500, "2024-03-07 09:05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 1709820300, "2024-03-07 09:05:00"},  // winter time
      {"EST5EDT,M3.2.0,M11.1.0", 1719839100, "2024-07-01 09:05:00"},  // summer time
      {"UTC", 946684799, "1999-12-31 23:59:59"},
      {"UTC", 0, "1970-01-01 00:00:00"},
      {"CST-8", 1709802300, "2024-03-07 17:05:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unix));
    if (!testing_support::SetTimeZone(c.zone)) {
      std::cout << "[  SKIPPED ] zone " << c.zone << ": this C runtime cannot take it\n";
      continue;
    }
    EXPECT_EQ(FormatLocalTime(c.unix), c.text);
  }
}

TEST_F(LocalTimeTest, CurrentTimeTextHasTheFixedShape) {
  ASSERT_TRUE(testing_support::SetTimeZone("UTC"));
  int64_t before = time(nullptr);
  std::string text = GetCurrentLocalTimeStr();
  int64_t after = time(nullptr);
  ASSERT_EQ(text.size(), 19u);
  EXPECT_TRUE(text == FormatLocalTime(before) || text == FormatLocalTime(after)) << text;
}

}  // namespace
}  // namespace common
