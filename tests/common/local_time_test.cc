#include "common/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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
    if (!testing_support::SetTimeZone(c.zone)) {
      std::cout << "[  SKIPPED ] zone " << c.zone << ": this C runtime cannot take it\n";
      continue;
    }
    EXPECT_EQ(FormatIsoLocalMs(c.unixMs), c.text);
  }
}

TEST_F(LocalTimeTest, RememberedTextIsTheConvertedOneForEverySecond) {
  if (!testing_support::SetTimeZone("EST5EDT,M3.2.0,M11.1.0")) {
    GTEST_SKIP() << "this C runtime takes no summer-time rules in TZ";
  }
  // Repeats, steps forward and back, and the hour that summer time skips.
  const int64_t seconds[] = {1710054000, 1710054000, 1710053999, 1710054000, 1710057599,
                             1710057600, 1710057600, 1709820300, 0,          0,
                             253402300799, 1719839100};
  for (int64_t s : seconds) {
    SCOPED_TRACE(s);
    EXPECT_EQ(LocalTimeOf(s).view(), FormatLocalTime(s));
  }
}

TEST_F(LocalTimeTest, YearsBeyondFourDigitsKeepTheGeneralForm) {
  ASSERT_TRUE(testing_support::SetTimeZone("UTC"));
  const int64_t year10000 = 253402300800;  // 10000-01-01 00:00:00
  EXPECT_EQ(FormatLocalTime(year10000), "10000-01-01 00:00:00");
  EXPECT_EQ(LocalTimeOf(year10000).view(), "10000-01-01 00:00:00");
  EXPECT_EQ(FormatLocalTime(-62167219201), "-001-12-31 23:59:59");
}

TEST_F(LocalTimeTest, ThreadsKeepTheirOwnSecond) {
  ASSERT_TRUE(testing_support::SetTimeZone("UTC"));
  // Two threads alternate between their own seconds; each must always get
  // the text of the second it asked for.
  std::vector<std::thread> threads;
  std::vector<int> wrong(2, 0);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        const int64_t s = 1709802300 + t * 3600 + (i % 3);
        if (LocalTimeOf(s).view() != FormatLocalTime(s)) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(2, 0));
}

}  // namespace
}  // namespace common
