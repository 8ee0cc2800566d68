// A process notices that the process that started it has ended, on both
// systems: the parent watch of the platform seam in a probe, and the pomerin
// plugin. The test starts a probe in the middle, which starts the watching
// process tied to nothing and is then killed alone: the watching process
// has only its own watch to tell it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testing/spawn.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The standard output of a child, read as it comes. It ends when every
// process that holds it (the child and what the child started) has ended.
class Output {
 public:
  explicit Output(platform::ChildProcess& child) : child_(child) {
    reader_ = std::thread([this] {
      char buffer[4096];
      long n = 0;
      while ((n = child_.ReadOutput(buffer)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~Output() { reader_.join(); }

  // The first line holding `part`, waited for up to `limit`; "" when none came.
  std::string Line(const std::string& part, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string line;
    changed_.wait_for(lock, limit, [&] { return FindLocked(part, &line) || ended_; });
    (void)FindLocked(part, &line);
    return line;
  }

  bool Ended(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }

  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  bool FindLocked(const std::string& part, std::string* line) const {
    const size_t at = text_.find(part);
    if (at == std::string::npos) return false;
    const size_t begin = text_.rfind('\n', at);
    const size_t end = text_.find('\n', at);
    if (end == std::string::npos) return false;  // not complete yet
    *line = text_.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
    return true;
  }

  platform::ChildProcess& child_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;    // guarded by mu_
  bool ended_ = false;  // guarded by mu_
  std::thread reader_;
};

// The number after `word` in `line` ("started 1234"), or -1.
int NumberAfter(const std::string& line, const std::string& word) {
  const size_t at = line.find(word + " ");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + word.size() + 1);
}

class ParentWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("parent_watch_" + std::to_string(platform::CurrentProcessId()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The watching process may be left only by a failure: it goes first.
    if (output_ != nullptr && !output_->Ended(std::chrono::milliseconds(0))) {
      testing_support::Kill(NumberAfter(output_->Line("started", seconds(0)), "started"));
    }
    output_.reset();
    middle_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the probe in the middle, which starts `program` with `args`.
  void StartMiddle(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{"middle", program};
    all.insert(all.end(), args.begin(), args.end());
    std::string error;
    middle_ = platform::ChildProcess::Start(PARENT_WATCH_PROBE, all, dir_.string(), &error);
    ASSERT_NE(middle_, nullptr) << error;
    middleId_ = middle_->Id();
    output_ = std::make_unique<Output>(*middle_);
  }

  // Kills the probe in the middle alone.
  void KillMiddle() { EXPECT_EQ(middle_->Wait(0), 137); }

  // The log files of a plugin that ran in dir_, one after the other.
  std::string PluginLogs() {
    std::string text;
    if (!fs::exists(dir_ / "log")) return text;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "log")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

  fs::path dir_;
  std::unique_ptr<platform::ChildProcess> middle_;
  int middleId_ = -1;
  std::unique_ptr<Output> output_;
};

TEST_F(ParentWatchTest, AProcessHearsOfItsParentsEndWithinTwoSeconds) {
  ASSERT_NO_FATAL_FAILURE(StartMiddle(PARENT_WATCH_PROBE, {"watch"}));
  const std::string watching = output_->Line("watching", seconds(20));
  ASSERT_NE(watching, "") << output_->Text();
  EXPECT_EQ(NumberAfter(watching, "watching"), middleId_);
  KillMiddle();
  EXPECT_NE(output_->Line("parent " + std::to_string(middleId_) + " gone", seconds(2)), "") << output_->Text();
  EXPECT_TRUE(output_->Ended(seconds(5)));
}

TEST_F(ParentWatchTest, AParentEndedBeforeTheWatchBeganIsNoticedAtOnce) {
  const fs::path go = dir_ / "go";
  ASSERT_NO_FATAL_FAILURE(StartMiddle(PARENT_WATCH_PROBE, {"watch", go.string()}));
  ASSERT_NE(output_->Line("watching", seconds(20)), "") << output_->Text();
  KillMiddle();
  std::ofstream(go) << "go";
  EXPECT_NE(output_->Line("parent " + std::to_string(middleId_) + " gone", seconds(2)), "") << output_->Text();
  EXPECT_TRUE(output_->Ended(seconds(5)));
}

TEST_F(ParentWatchTest, APluginEndsWithTheProcessThatStartedIt) {
  ASSERT_NO_FATAL_FAILURE(StartMiddle(POMERIN_PROGRAM, {"-rilko:proto=" PLUGIN_PROTO}));
  ASSERT_NE(output_->Line("qx_converter: ready:", seconds(30)), "") << output_->Text();
  KillMiddle();
  // Its standard output closes when it has ended.
  EXPECT_TRUE(output_->Ended(seconds(5))) << "the plugin outlived the process that started it";
  EXPECT_NE(PluginLogs().find("the converter (process " + std::to_string(middleId_) +
                              ") has ended; the plugin ends with it"),
            std::string::npos)
      << PluginLogs();
  // No socket file left behind, only the logs.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"log"});
}

}  // namespace
