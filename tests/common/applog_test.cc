#include "common/applog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>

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

// What the files of `dir` whose names start with `prefix` hold, all of them
// together, byte for byte.
std::string FilesText(const std::filesystem::path& dir, const std::string& prefix = "") {
  std::string text;
  for (auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  return text;
}

// Slow records are buffered; an error record is in its file as soon as it is
// written, and takes the slow records written before it along.
TEST(Applog, AnErrorRecordReachesItsFileAtOnceWithTheSlowRecordsBeforeIt) {
  auto dir = std::filesystem::temp_directory_path() / "applog_test_flush";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(SetupPluginFiles(dir.string()));
  Slow("before the error");
  Error("the error");
  EXPECT_NE(FilesText(dir, "error").find("the error"), std::string::npos);
  EXPECT_NE(FilesText(dir, "slow").find("before the error"), std::string::npos);
  Shutdown();
  std::filesystem::remove_all(dir);
}

TEST(Applog, PluginFilesHoldErrorAndSlowRecordsApart) {
  auto dir = std::filesystem::temp_directory_path() / "applog_test_files";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(SetupPluginFiles(dir.string()));
  Error("an error record");
  Slow("a slow record");
  Slow("AlarmMsg:{}", "\nframe\r");
  Slow("GetProtocol out:{}\n", "{}");
  Shutdown();
  std::string errorText, slowText;
  for (auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    if (entry.path().filename().string().rfind("error", 0) == 0) errorText += ss.str();
    if (entry.path().filename().string().rfind("slow", 0) == 0) slowText += ss.str();
  }
  EXPECT_NE(errorText.find("an error record"), std::string::npos);
  EXPECT_EQ(errorText.find("a slow record"), std::string::npos);
  EXPECT_NE(slowText.find("a slow record"), std::string::npos);
  // Line breaks inside a record never split it: each record is one line.
  EXPECT_NE(slowText.find("AlarmMsg:\\nframe\\r\n"), std::string::npos);
  EXPECT_NE(slowText.find("GetProtocol out:{}\n"), std::string::npos);
  EXPECT_EQ(std::count(slowText.begin(), slowText.end(), '\n'), 3);
  std::filesystem::remove_all(dir);
}

TEST(Applog, OutsideTextReachesTheFilesWithoutControlBytesOrCredentials) {
  auto dir = std::filesystem::temp_directory_path() / "applog_test_outside";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(SetupPluginFiles(dir.string()));
  const std::string body("\x1b]0;owned\x07\0tail", 15);
  Error("http Get StatusCode:{}, body:{}", 404, body);
  Slow("LocalStroage content:{}", R"({"URL":"http://admin:hunter2@cam.example/p.jpg"})");
  Shutdown();
  std::string text = FilesText(dir);
#ifdef _WIN32
  // Lines end in CR LF there; a CR from outside is escaped like the rest.
  text = testing_support::LfLineEnds(std::move(text));
#endif
  EXPECT_NE(text.find("body:\\x1b]0;owned\\x07\\x00tail\n"), std::string::npos) << text;
  EXPECT_NE(text.find("http://***:***@cam.example/p.jpg"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // Line ends are the only bytes below 0x20 in the files.
  for (char c : text) {
    if (c != '\n') {
      EXPECT_GE(static_cast<unsigned char>(c), 0x20) << static_cast<int>(c);
    }
  }
  std::filesystem::remove_all(dir);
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
