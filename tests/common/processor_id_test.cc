/*
 * Drives GetProcessorId through a scripted source installed with SetProcessorIdSourceForTest,
 * counting how often the source is asked. A successful read is kept and served without asking
 * again, even to eight threads at once. A failed or empty read returns "" and is retried on the
 * next call. A failure logs "err:<text>" when the source gave error text, then "Failed to get id:"
 * as an error. Installing a new source drops the kept id.
 */
#include "common/processor_id.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/applog.h"

namespace common {
namespace {

// Installs a scripted processor id source and restores the platform read.
class ProcessorIdTest : public ::testing::Test {
 protected:
  // Reset after every test so no scripted source stays installed for the next one.
  void TearDown() override { SetProcessorIdSourceForTest(nullptr); }

  void Install(std::optional<std::string> id, std::string error) {
    SetProcessorIdSourceForTest([this, id, error](std::string* out) {
      ++calls_;
      // Error text is written only on failure; an empty text leaves out the "err:" record, which
      // NoProcessorLogsOnlyTheSecondRecord relies on.
      if (!id) *out = error;
      return id;
    });
  }

  // Atomic because eight threads may call the source at once in ConcurrentCallersReadOnce.
  std::atomic<int> calls_{0};
};

TEST_F(ProcessorIdTest, KeepsTheIdAfterTheFirstSuccessfulRead) {
  Install("BFEBFBFF000906EA", "");
  applog::Capture capture;
  EXPECT_EQ(GetProcessorId(), "BFEBFBFF000906EA");
  EXPECT_EQ(GetProcessorId(), "BFEBFBFF000906EA");
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(capture.Records().empty());
}

TEST_F(ProcessorIdTest, FailedReadLogsBothRecordsAndIsTriedAgain) {
  Install(std::nullopt, "inventory unavailable");
  applog::Capture capture;
  EXPECT_EQ(GetProcessorId(), "");
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "err:inventory unavailable");
  EXPECT_EQ(records[1].text, "Failed to get id:");
  EXPECT_EQ(records[1].category, applog::Category::kError);

  EXPECT_EQ(GetProcessorId(), "");
  EXPECT_EQ(calls_, 2);
}

TEST_F(ProcessorIdTest, NoProcessorLogsOnlyTheSecondRecord) {
  // Both no value and an empty string count as no processor.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Install(id, "");
    applog::Capture capture;
    EXPECT_EQ(GetProcessorId(), "");
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Failed to get id:");
  }
}

TEST_F(ProcessorIdTest, ReadSucceedsAfterAnEarlierFailure) {
  int attempt = 0;
  // The first call fails with "busy" and every later one succeeds, so attempt == 2 after three
  // calls proves the third was served from the kept id.
  SetProcessorIdSourceForTest([&](std::string* error) -> std::optional<std::string> {
    if (++attempt == 1) {
      *error = "busy";
      return std::nullopt;
    }
    return "0123456789ABCDEF";
  });
  EXPECT_EQ(GetProcessorId(), "");
  EXPECT_EQ(GetProcessorId(), "0123456789ABCDEF");
  EXPECT_EQ(GetProcessorId(), "0123456789ABCDEF");
  EXPECT_EQ(attempt, 2);
}

TEST_F(ProcessorIdTest, ConcurrentCallersReadOnce) {
  Install("BFEBFBFF000906EA", "");
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (GetProcessorId() == "BFEBFBFF000906EA") ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 8);
  EXPECT_EQ(calls_, 1);
}

TEST_F(ProcessorIdTest, SettingASourceForgetsTheKeptId) {
  Install("AAAAAAAAAAAAAAAA", "");
  EXPECT_EQ(GetProcessorId(), "AAAAAAAAAAAAAAAA");
  Install("BBBBBBBBBBBBBBBB", "");
  EXPECT_EQ(GetProcessorId(), "BBBBBBBBBBBBBBBB");
}

}  // namespace
}  // namespace common
