// converter-sim as an integrator runs it, with the real pomerin program and
// receiver-sim: the summary line of each event with what the receiver did,
// the exit status, the time limit of a call, and SIGTERM and SIGINT passed on
// to the plugin.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Child;
using Clock = std::chrono::steady_clock;

constexpr char kMaxRetry[] = "Exceeded the maximum retransmission times.";

// A fresh, empty directory for one test, removed afterwards.
class Scratch {
 public:
  explicit Scratch(const std::string& name)
      : path_(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A receiver-sim on a free port with `options`; ended by SIGTERM.
class Receiver {
 public:
  explicit Receiver(std::vector<std::string> options) : child_(Args(std::move(options))) {
    std::string line;
    EXPECT_TRUE(child_.ReadLine(&line));
    const nlohmann::json start = nlohmann::json::parse(line, nullptr, false);
    port_ = start.is_object() ? start.value("port", 0) : 0;
    EXPECT_GT(port_, 0) << line;
  }
  int port() const { return port_; }
  void Stop() { (void)child_.Terminate(); }

 private:
  static std::vector<std::string> Args(std::vector<std::string> options) {
    options.insert(options.begin(), {RECEIVER_SIM, "--port", "0"});
    return options;
  }
  Child child_;
  int port_ = 0;
};

// A port nothing listens on: one a receiver had and gave up.
int ClosedPort() {
  Receiver receiver({});
  const int port = receiver.port();
  receiver.Stop();
  return port;
}

nlohmann::json Settings(int port, int retransmissions) {
  return {{"idToken", "ContactID"}, {"mode", 1}, {"transforwardMode", 0}, {"connectionType", 0},
          {"address", "127.0.0.1"}, {"port", port}, {"encryptionType", "None"}, {"lineNum", "0"},
          {"retransmissionTimes", retransmissions}, {"responseTimeout", 1}, {"heartbeatEnable", false},
          {"interval", 60}};
}

// Config, Start and one Notify of event "ev-1" (a burglary of account ABCD).
nlohmann::json Script(int port, int retransmissions) {
  const int64_t now = std::time(nullptr);
  nlohmann::json content = {{"UTC", now}, {"RealUTC", now}, {"Format", 1}, {"MessageData", "18113001015"},
                            {"Description", "Burglary"}};
  return nlohmann::json::array({
      {{"transConfig", {{"alarm", true}}}},
      {{"cmsDynamicConfig",
        {{"enable", true}, {"accountID", "1234"}, {"protocol", "SIA DC-09"},
         {"settings", Settings(port, retransmissions)}}}},
      {{"call", "SetEventCodeInfo"},
       {"arg", {{"1130", {{"eventName", "Burglary"}, {"eventType", 0}, {"cidCode", "E130"}, {"enable", 1}}}}}},
      {{"call", "Start"}, {"arg", ""}},
      {{"call", "Notify"},
       {"arg", nlohmann::json::array({{{"key", "ev-1"}, {"deviceId", "ABCD"}, {"content", content.dump()}}})}},
      {{"call", "Stop"}, {"arg", ""}},
  });
}

struct ConverterRun {
  int status = -1;
  std::vector<nlohmann::json> lines;  // every JSON line on standard output
  nlohmann::json event(const std::string& key) const {
    for (const auto& l : lines) {
      if (l.contains("event") && l["event"]["key"] == key) return l["event"];
    }
    return nullptr;
  }
  std::string Dump() const {
    std::string out;
    for (const auto& l : lines) out += l.dump() + "\n";
    return out;
  }
};

// converter-sim with pomerin and `script` in `dir`; `extra` options before --script.
ConverterRun RunConverter(const Scratch& dir, const nlohmann::json& script, std::vector<std::string> extra = {},
                 const fs::path& errFile = {}) {
  const fs::path file = dir.path() / "script.json";
  std::ofstream(file) << script.dump();
  std::vector<std::string> argv = {"/bin/sh", "-c", ""};
  std::string command = std::string("exec '") + CONVERTER_SIM + "' --plugin '" + POMERIN_PROGRAM +
                        "' --workdir '" + dir.path().string() + "'";
  for (const auto& e : extra) command += " '" + e + "'";
  command += " --script '" + file.string() + "'";
  if (!errFile.empty()) command += " 2>'" + errFile.string() + "'";
  argv[2] = command;
  Child converter(argv);
  ConverterRun run;
  std::string line;
  while (converter.ReadLine(&line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    run.lines.push_back(j);
  }
  run.status = converter.Wait();
  return run;
}

// What the CMS does, and what converter-sim must tell of it.
TEST(ConverterSimEndToEnd, EachEventsSummaryTellsWhatTheReceiverDid) {
  struct Case {
    std::vector<std::string> receiver;  // receiver-sim options
    const char* answer;
    const char* result;
    int exitStatus;
    const char* logPart;  // in the summary's "log", or nullptr when it has none
  } cases[] = {
      {{}, "ack", "forwarded", 0, nullptr},
      {{"--answer", "nak"}, "nak", "not forwarded", 1, nullptr},
      {{"--answer", "silent"}, "silent", "not forwarded", 1, "err:i/o timeout"},
      {{"--answer", "close"}, "closed", "not forwarded", 1, "plugin read timout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Receiver receiver(c.receiver);
    Scratch dir("converter_sim_story");
    const ConverterRun run = RunConverter(dir, Script(receiver.port(), 1));
    const nlohmann::json event = run.event("ev-1");
    ASSERT_TRUE(event.is_object()) << run.Dump();
    EXPECT_EQ(event["answer"], c.answer) << run.Dump();
    EXPECT_EQ(event["result"], c.result);
    EXPECT_EQ(event["status"], c.exitStatus == 0 ? 1 : 3);
    EXPECT_EQ(event["reason"], c.exitStatus == 0 ? "" : kMaxRetry);
    EXPECT_GE(event["sent"], 1);
    EXPECT_EQ(event.contains("log"), c.logPart != nullptr) << event.dump();
    if (c.logPart != nullptr) {
      EXPECT_NE(event["log"].get<std::string>().find(c.logPart), std::string::npos) << event.dump();
    }
    EXPECT_EQ(run.status, c.exitStatus);
    // The summary comes after the calls, before the plugin's end.
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_TRUE(run.lines.back().contains("exit"));
    EXPECT_TRUE(run.lines[run.lines.size() - 2].contains("event"));
    receiver.Stop();
  }
}

TEST(ConverterSimEndToEnd, ACallErrorMakesTheExitStatusOne) {
  Scratch dir("converter_sim_call_error");
  const ConverterRun run = RunConverter(dir, nlohmann::json::array({{{"call", "Notify"}, {"arg", "not a list"}}}));
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front()["error"], "Unmarshal EventList fail");
  EXPECT_EQ(run.lines.back(), (nlohmann::json{{"exit", 0}}));
  EXPECT_EQ(run.status, 1);
}

// A plugin whose CMS cannot be reached keeps sending ("Always"): the call
// never ends by itself. converter-sim names it and gives up.
TEST(ConverterSimEndToEnd, ACallThatCannotFinishIsNamedAfterTheTimeLimit) {
  Scratch dir("converter_sim_call_timeout");
  const fs::path err = dir.path() / "stderr.txt";
  const auto start = Clock::now();
  const ConverterRun run = RunConverter(dir, Script(ClosedPort(), -1), {"--call-timeout", "2"}, err);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(run.status, 1);
  bool named = false;
  for (const auto& l : run.lines) {
    if (l.value("method", "") == "PluginObject.Notify") {
      EXPECT_EQ(l["error"], "converter-sim: no reply within 2 s (--call-timeout)");
      named = true;
    }
    EXPECT_NE(l.value("method", ""), "PluginObject.Stop") << "steps after the stuck call are skipped";
  }
  EXPECT_TRUE(named) << run.Dump();
  const nlohmann::json event = run.event("ev-1");
  ASSERT_TRUE(event.is_object()) << run.Dump();
  EXPECT_EQ(event["result"], "no reply");
  EXPECT_TRUE(event["status"].is_null());
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("PluginObject.Notify did not finish within 2 s (--call-timeout)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("the plugin's CMS connection: status 1, Connection to 127.0.0.1:"), std::string::npos)
      << text;
  EXPECT_EQ(run.lines.back(), (nlohmann::json{{"exit", 0}}));
}

// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Ctrl-C (SIGINT) or SIGTERM to converter-sim, while the plugin is busy with
// a Notify that cannot finish or while a script step sleeps: the plugin is
// ended with Exit, and nothing is left behind.
TEST(ConverterSimEndToEnd, StopSignalsEndThePluginWithExit) {
  struct Case {
    int signal;
    bool busyNotify;  // else a long sleep step
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGTERM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.busyNotify ? ", busy in Notify" : ", sleeping"));
    Scratch dir("converter_sim_signal");
    nlohmann::json script = Script(ClosedPort(), -1);
    if (!c.busyNotify) script = nlohmann::json::array({{{"call", "GetState"}, {"arg", ""}}, {{"sleep_ms", 60000}}});
    std::ofstream(dir.path() / "script.json") << script.dump();
    // Started directly (no shell), so that the signal reaches converter-sim
    // alone, as kill does; a terminal's Ctrl-C would reach the plugin too.
    Child converter({CONVERTER_SIM, "--plugin", POMERIN_PROGRAM, "--workdir", dir.path().string(),
                     "--call-timeout", "0", "--script", (dir.path() / "script.json").string()});
    std::string line;
    const std::string ready = c.busyNotify ? "PluginObject.Start" : "PluginObject.GetState";
    while (converter.ReadLine(&line) && line.find(ready) == std::string::npos) {
    }
    ASSERT_NE(line.find(ready), std::string::npos);
    const std::vector<pid_t> plugins = ChildrenOf(converter.pid());
    ASSERT_EQ(plugins.size(), 1u);
    const pid_t plugin = plugins.front();
    std::string socket;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.is_socket()) socket = e.path().string();
    }
    EXPECT_FALSE(socket.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(c.busyNotify ? 500 : 100));

    const auto start = Clock::now();
    ASSERT_EQ(::kill(converter.pid(), c.signal), 0);
    std::vector<nlohmann::json> rest;
    while (converter.ReadLine(&line)) rest.push_back(nlohmann::json::parse(line, nullptr, false));
    const int status = converter.Wait();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(status, 1);
    ASSERT_FALSE(rest.empty());
    // The plugin ended through Exit: status 0, its socket file removed.
    EXPECT_EQ(rest.back(), (nlohmann::json{{"exit", 0}}));
    EXPECT_FALSE(Alive(plugin));
    EXPECT_FALSE(socket.empty() || fs::exists(socket));
    if (c.busyNotify) {
      // The busy call ends with the connection; its event has no reply.
      bool notifyEnded = false;
      for (const auto& l : rest) notifyEnded |= l.value("method", "") == "PluginObject.Notify";
      EXPECT_TRUE(notifyEnded);
    }
  }
}

}  // namespace
