// A plugin ends with the converter that started it. converter-sim starts the
// plugin and sets it to work against receiver-sim (pomerin dialing the
// receiver, tavisk dialed by it, tavisk on a socat pty pair); then
// converter-sim is killed (SIGKILL) or terminated (SIGTERM). Within 2 s the
// plugin process is gone and its socket file with it, the receiver gets no
// further heartbeat, and a new plugin takes the same port or line.
//
// The test makes itself the reaper of orphans, so the orphaned plugin
// becomes its child and its end can be waited for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/free_port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::Child;

// receiver-sim with its report lines collected as they come, each with the
// time it arrived.
class Receiver {
 public:
  explicit Receiver(const std::vector<std::string>& argv) : child_(argv) {
    reader_ = std::thread([this] {
      std::string line;
      while (child_.ReadLine(&line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back({Clock::now(), j.is_discarded() ? nlohmann::json(line) : j});
        changed_.notify_all();
      }
    });
  }
  ~Receiver() {
    child_.Terminate();
    reader_.join();
  }

  // The first line (where it listens or what it dials), within 10 s.
  nlohmann::json First() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !lines_.empty(); });
    return lines_.empty() ? nlohmann::json() : lines_.front().json;
  }

  // Waits up to `limit` for a heartbeat that arrived after `since`.
  bool HeartbeatAfter(Clock::time_point since, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return HeartbeatsAfterLocked(since) > 0; });
  }

  int HeartbeatsAfter(Clock::time_point since) {
    std::lock_guard<std::mutex> lock(mu_);
    return HeartbeatsAfterLocked(since);
  }

 private:
  struct Line {
    Clock::time_point arrived;
    nlohmann::json json;
  };
  static bool IsHeartbeat(const nlohmann::json& j) {
    return j.is_object() && (j.value("kind", "") == "heartbeat" || j.value("id", "") == "NULL");
  }
  int HeartbeatsAfterLocked(Clock::time_point since) {
    int n = 0;
    for (const Line& l : lines_) n += l.arrived > since && IsHeartbeat(l.json) ? 1 : 0;
    return n;
  }

  Child child_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Line> lines_;  // guarded by mu_
  std::thread reader_;
};

// Waits up to `limit` for the end of `pid`, a child of this process. True
// when it ended.
bool WaitForEnd(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The child process of `parent` (the plugin converter-sim started), or -1.
pid_t ChildOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Every log file of a plugin's working directory, one after the other.
std::string Logs(const fs::path& workdir) {
  std::string text;
  if (!fs::exists(workdir / "log")) return text;
  for (const auto& entry : fs::recursive_directory_iterator(workdir / "log")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

struct PluginRun {
  const char* name;
  const char* plugin;
  nlohmann::json cmsConfig;  // the cmsDynamicConfig step
};

nlohmann::json SurGard(const nlohmann::json& patch) {
  nlohmann::json settings = {{"compatibility", "MLR2000"}, {"mode", 1}, {"transforwardMode", 0},
                             {"address", "127.0.0.1"}, {"port", 1}, {"reciverNum", "01"},
                             {"lineNum", "001"}, {"retransmissionTimes", 3}, {"responseTimeout", 5},
                             {"heartbeatEnable", true}, {"interval", 1}, {"serialBaudRate", 9600},
                             {"serialDataBits", 8}, {"serialStopBits", 1}, {"serialParity", "None"}};
  for (auto it = patch.begin(); it != patch.end(); ++it) settings[it.key()] = it.value();
  return {{"enable", true}, {"accountID", "0042"}, {"protocol", "Sur-Gard"}, {"settings", settings}};
}

nlohmann::json Dc09(int port) {
  nlohmann::json settings = {{"idToken", "ContactID"}, {"mode", 1}, {"address", "127.0.0.1"},
                             {"port", port}, {"lineNum", "0"}, {"retransmissionTimes", 2},
                             {"responseTimeout", 5}, {"heartbeatEnable", true}, {"interval", 1}};
  return {{"enable", true}, {"accountID", "1234"}, {"protocol", "SIA DC-09"}, {"settings", settings}};
}

class EndsWithConverter : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Orphans of this process's descendants become its children.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    work_ = fs::temp_directory_path() /
            ("ends_with_converter_" + std::to_string(::getpid()) + "_" +
             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + std::to_string(++runs_));
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }

  // Runs the plugin under converter-sim against `receiver`, then ends
  // converter-sim with the test's signal and checks that the plugin went
  // with it. Then a second plugin with the same settings must reach the
  // receiver: the port or line is free again.
  void RunAndEnd(const PluginRun& setup, Receiver& receiver) {
    const int signal = GetParam();
    nlohmann::json script = nlohmann::json::array();
    script.push_back({{"transConfig", {{"alarm", true}}}});
    script.push_back({{"cmsDynamicConfig", setup.cmsConfig}});
    script.push_back({{"call", "Start"}, {"arg", ""}});
    script.push_back({{"sleep_ms", 600000}});
    std::ofstream(work_ / "script.json") << script.dump();

    const fs::path first = work_ / "first";
    fs::create_directories(first);
    const auto started = Clock::now();
    auto converter = std::make_unique<Child>(std::vector<std::string>{
        CONVERTER_SIM, "--plugin", setup.plugin, "--workdir", first.string(), "--script",
        (work_ / "script.json").string()});
    ASSERT_TRUE(converter->started());
    // At work: the receiver hears its heartbeat.
    ASSERT_TRUE(receiver.HeartbeatAfter(started, std::chrono::seconds(15))) << "no heartbeat from the plugin";
    const pid_t converterPid = converter->pid();
    const pid_t plugin = ChildOf(converterPid);
    ASSERT_GT(plugin, 0);

    ASSERT_EQ(::kill(converterPid, signal), 0);
    const auto ended = Clock::now();
    const int converterStatus = converter->Wait();
    if (signal == SIGKILL) {
      EXPECT_EQ(converterStatus, 128 + SIGKILL);
    }
    // The plugin itself ends within 2 s of its converter (the test waits
    // up to 5 s, then ends it).
    const bool gone = WaitForEnd(plugin, std::chrono::seconds(5));
    const auto goneAt = Clock::now();
    if (!gone) {
      ::kill(plugin, SIGKILL);
      (void)WaitForEnd(plugin, std::chrono::seconds(5));
    }
    ASSERT_TRUE(gone) << "the plugin outlived its converter by 5 s";
    EXPECT_LT(goneAt - ended, std::chrono::seconds(2));
    std::printf("plugin gone %lld ms after the converter\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(goneAt - ended).count()));
    // Killed, the converter could not ask: the plugin noticed by itself.
    if (signal == SIGKILL) {
      EXPECT_NE(Logs(first).find("the converter (process " + std::to_string(converterPid) +
                                 ") has ended; the plugin ends with it"),
                std::string::npos)
          << Logs(first);
    }
    // Its socket file went with it; its log stays.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(first)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"log"});
    // A heartbeat interval (1 s) and a little more without a heartbeat
    // (lines already on their way when it ended may still arrive a moment
    // later).
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(receiver.HeartbeatsAfter(goneAt + std::chrono::milliseconds(100)), 0);

    // A new plugin with the same settings gets the port or line.
    const fs::path second = work_ / "second";
    fs::create_directories(second);
    const auto restarted = Clock::now();
    Child again({CONVERTER_SIM, "--plugin", setup.plugin, "--workdir", second.string(), "--script",
                 (work_ / "script.json").string()});
    EXPECT_TRUE(receiver.HeartbeatAfter(restarted, std::chrono::seconds(15))) << "the new plugin was not heard";
    // converter-sim ends the new plugin when SIGTERM ends it or, killed, by
    // the plugin's own watch; either way within the same 5 s.
    const pid_t newPlugin = ChildOf(again.pid());
    again.Terminate();
    if (newPlugin > 0 && !WaitForEnd(newPlugin, std::chrono::seconds(5))) {
      ADD_FAILURE() << "the second plugin outlived its converter";
      ::kill(newPlugin, SIGKILL);
      (void)WaitForEnd(newPlugin, std::chrono::seconds(5));
    }
  }

  static inline int runs_ = 0;
  fs::path work_;
};

TEST_P(EndsWithConverter, PomerinDialingTheReceiver) {
  Receiver receiver({RECEIVER_SIM, "--port", "0"});
  const nlohmann::json first = receiver.First();
  ASSERT_TRUE(first.contains("port")) << first;
  RunAndEnd({"pomerin", POMERIN_PROGRAM, Dc09(first["port"].get<int>())}, receiver);
}

TEST_P(EndsWithConverter, TaviskDialedByTheReceiver) {
  const int port = testing_support::FreeLoopbackPort();
  Receiver receiver({RECEIVER_SIM, "--protocol", "surgard", "--connect", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(receiver.First().contains("connecting"));
  RunAndEnd({"tavisk server", TAVISK_PROGRAM, SurGard({{"transforwardMode", 1}, {"port", port}})}, receiver);
}

TEST_P(EndsWithConverter, TaviskOnASerialLine) {
  if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  const std::string cmsEnd = (work_ / "cms").string();
  const std::string pluginEnd = (work_ / "plugin").string();
  Child socat({"/usr/bin/socat", "pty,rawer,link=" + cmsEnd, "pty,rawer,link=" + pluginEnd});
  for (int i = 0; i < 200 && !(fs::exists(cmsEnd) && fs::exists(pluginEnd)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(cmsEnd) && fs::exists(pluginEnd));
  Receiver receiver({RECEIVER_SIM, "--protocol", "surgard", "--serial", cmsEnd, "--baud", "9600"});
  ASSERT_TRUE(receiver.First().contains("serial"));
  RunAndEnd({"tavisk serial", TAVISK_PROGRAM,
             SurGard({{"mode", 0}, {"serialPort", pluginEnd}, {"recvComHeartbeatAck", true}})},
            receiver);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndsWithConverter, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "Killed" : "Terminated");
                         });

}  // namespace
