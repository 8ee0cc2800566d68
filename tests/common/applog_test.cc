#include "common/applog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/line_ends.h"

namespace {
// Counts how often it is formatted.
struct Probe {
  int* formatted;
};
}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  auto format(const Probe& p, fmt::format_context& ctx) const {
    ++*p.formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace applog {
namespace {

TEST(Applog, CaptureSeesRecordsOfEachCategory) {
  Capture capture;
  Error("plugin create net con fail, err:{}", "refused");
  Slow("main enter!");
  EXPECT_TRUE(capture.Contains(Category::kError, "plugin create net con fail, err:refused"));
  EXPECT_TRUE(capture.Contains(Category::kSlow, "main enter!"));
  EXPECT_FALSE(capture.Contains(Category::kError, "main enter!"));
}

// A test that writes the plugin files, into a directory of its own that it
// finds gone and leaves gone.
class PluginFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(SetupPluginFiles(dir_.string()));
  }
  void TearDown() override {
    Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // What the files whose names start with `prefix` hold, all of them
  // together, byte for byte but for the line ends of a Windows file (CR LF
  // there, LF here; a CR from outside is escaped like the rest).
  std::string FilesText(const std::string& prefix = "") const {
    std::string text;
    for (auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      text += ss.str();
    }
#ifdef _WIN32
    text = testing_support::LfLineEnds(std::move(text));
#endif
    return text;
  }

  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() /
      ("applog_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
};

// Slow records are buffered; an error record is in its file as soon as it is
// written, and takes the slow records written before it along.
TEST_F(PluginFiles, AnErrorRecordReachesItsFileAtOnceWithTheSlowRecordsBeforeIt) {
  Slow("before the error");
  Error("the error");
  EXPECT_NE(FilesText("error").find("the error"), std::string::npos);
  EXPECT_NE(FilesText("slow").find("before the error"), std::string::npos);
}

TEST_F(PluginFiles, HoldErrorAndSlowRecordsApart) {
  Error("an error record");
  Slow("a slow record");
  Slow("AlarmMsg:{}", "\nframe\r");
  Slow("GetProtocol out:{}\n", "{}");
  Shutdown();
  const std::string errorText = FilesText("error");
  const std::string slowText = FilesText("slow");
  EXPECT_NE(errorText.find("an error record"), std::string::npos);
  EXPECT_EQ(errorText.find("a slow record"), std::string::npos);
  EXPECT_NE(slowText.find("a slow record"), std::string::npos);
  // Line breaks inside a record never split it: each record is one line.
  EXPECT_NE(slowText.find("AlarmMsg:\\nframe\\r\n"), std::string::npos);
  EXPECT_NE(slowText.find("GetProtocol out:{}\n"), std::string::npos);
  EXPECT_EQ(std::count(slowText.begin(), slowText.end(), '\n'), 3);
}

// Slow records of a busy process reach the file while it runs, not only
// when the flusher comes by; records of several threads each arrive once,
// as whole lines, and each thread's in the order it wrote them.
TEST_F(PluginFiles, ManySlowRecordsOfSeveralThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 5000;  // about 1.6 MB in all
  const std::string padding(40, '.');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) Slow("writer {} record {} {}", t, i, padding);
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_NE(FilesText("slow").find("writer 0 record 0 "), std::string::npos)
      << "nothing written before the flusher's turn";
  Shutdown();

  std::istringstream lines(FilesText("slow"));
  std::vector<int> next(kThreads, 0);
  std::string line;
  int total = 0;
  while (std::getline(lines, line)) {
    const size_t at = line.find("] writer ");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1;
    int i = -1;
    char rest[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str() + at, "] writer %d record %d %63s", &t, &i, rest), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;
    EXPECT_EQ(rest, padding) << line;
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kRecords);
}

TEST_F(PluginFiles, OutsideTextArrivesWithoutControlBytesOrCredentials) {
  const std::string body("\x1b]0;owned\x07\0tail", 15);
  Error("http Get StatusCode:{}, body:{}", 404, body);
  Slow("LocalStroage content:{}", R"({"URL":"http://admin:hunter2@cam.example/p.jpg"})");
  Shutdown();
  const std::string text = FilesText();
  EXPECT_NE(text.find("body:\\x1b]0;owned\\x07\\x00tail\n"), std::string::npos) << text;
  EXPECT_NE(text.find("http://***:***@cam.example/p.jpg"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // Line ends are the only bytes below 0x20 in the files.
  for (char c : text) {
    if (c != '\n') {
      EXPECT_GE(static_cast<unsigned char>(c), 0x20) << static_cast<int>(c);
    }
  }
}

TEST(Applog, OnlyRecordsSomebodyReceivesAreFormatted) {
  int formatted = 0;
  Probe probe{&formatted};
  Error("nobody {}", probe);
  Slow("nobody {}", probe);
  Info("nobody {}", probe);
  EXPECT_EQ(formatted, 0);
  {
    Capture capture;
    Error("captured {}", probe);
    Info("captured {}", probe);
    EXPECT_EQ(formatted, 2);
    EXPECT_TRUE(capture.Contains(Category::kInfo, "captured probe"));
  }
  Error("after the capture {}", probe);
  EXPECT_EQ(formatted, 2);

  // The plugin files take error and slow records, not info records.
  auto dir = std::filesystem::temp_directory_path() / "applog_test_gate";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(SetupPluginFiles(dir.string()));
  Error("to the file {}", probe);
  Slow("to the file {}", probe);
  Info("to no file {}", probe);
  EXPECT_EQ(formatted, 4);
  Shutdown();
  Slow("after shutdown {}", probe);
  EXPECT_EQ(formatted, 4);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace applog
