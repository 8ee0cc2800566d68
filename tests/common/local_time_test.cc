#include "common/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace common {
namespace {

// Sets TZ for one test and restores the process's zone afterwards.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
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
    UseZone(c.zone);
    EXPECT_EQ(FormatLocalTime(c.unix), c.text);
  }
}

TEST_F(LocalTimeTest, CurrentTimeTextHasTheFixedShape) {
  UseZone("UTC");
  int64_t before = time(nullptr);
  std::string text = GetCurrentLocalTimeStr();
  int64_t after = time(nullptr);
  ASSERT_EQ(text.size(), 19u);
  EXPECT_TRUE(text == FormatLocalTime(before) || text == FormatLocalTime(after)) << text;
}

TEST_F(LocalTimeTest, IsoTextCarriesMillisecondsAndTheZoneOffset) {
  struct Case {
    const char* zone;
    int64_t unixMs;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", 1709802300123, "2024-03-07T09:05:00.123+00:00"},
      {"UTC", 1709802300007, "2024-03-07T09:05:00.007+00:00"},
      {"CST-8", 1709773500999, "2024-03-07T09:05:00.999+08:00"},
      {"IST-5:30", 1709782500000, "2024-03-07T09:05:00.000+05:30"},
      {"EST5EDT,M3.2.0,M11.1.0", 1709820300500, "2024-03-07T09:05:00.500-05:00"},  // winter time
      {"EST5EDT,M3.2.0,M11.1.0", 1719839100500, "2024-07-01T09:05:00.500-04:00"},  // summer time
      {"NST3:30", 1709802300000, "2024-03-07T05:35:00.000-03:30"},
      {"UTC", -1, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unixMs));
    UseZone(c.zone);
    EXPECT_EQ(FormatIsoLocalMs(c.unixMs), c.text);
  }
}

}  // namespace
}  // namespace common
