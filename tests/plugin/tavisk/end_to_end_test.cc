// The real programs together, once per link mode: converter-sim drives the
// tavisk program over its RPC endpoint, receiver-sim plays the CMS (listening
// for the plugin, dialing the plugin's server, or at the far end of a serial
// line made of a socat pseudo-terminal pair).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "testing/child_process.h"
#include "testing/free_port.h"

namespace {

namespace fs = std::filesystem;

using testing_support::Child;

// Base client-mode settings with the given keys overridden, Base64-encoded into a cmsDynamicConfig
// call for account 0042.
std::string CmsConfig(const nlohmann::json& patch) {
  nlohmann::json settings = {{"compatibility", "MLR2000"}, {"mode", 1}, {"transforwardMode", 0},
                             {"address", "127.0.0.1"}, {"port", 1}, {"reciverNum", "01"},
                             {"lineNum", "001"}, {"retransmissionTimes", 3}, {"responseTimeout", 2},
                             {"heartbeatEnable", true}, {"interval", 1}, {"serialBaudRate", 9600},
                             {"serialDataBits", 8}, {"serialStopBits", 1}, {"serialParity", "None"}};
  for (auto it = patch.begin(); it != patch.end(); ++it) settings[it.key()] = it.value();
  nlohmann::json cms = {{"enable", true}, {"accountID", "0042"}, {"protocol", "Sur-Gard"},
                        {"pluginConfigValue", common::Base64Encode(settings.dump())}};
  return nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump();
}

// Three events: k1 from device 1234, k2 the same alarm from deviceId "Converter", and k3 whose
// MessageData has a code missing from the table.
std::string Events() {
  nlohmann::json alarm = {{"UTC", 1}, {"RealUTC", 1711029909}, {"Format", 1},
                          {"MessageData", "18113001005"}, {"Description", "Burglary"}};
  nlohmann::json unknown = alarm;
  unknown["MessageData"] = "199901005";
  return nlohmann::json::array({{{"key", "k1"}, {"deviceId", "1234"}, {"content", alarm.dump()}},
                                {{"key", "k2"}, {"deviceId", "Converter"}, {"content", alarm.dump()}},
                                {{"key", "k3"}, {"deviceId", "1234"}, {"content", unknown.dump()}}})
      .dump();
}

class TaviskEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per process and test, so the three modes never share files.
    work_ = fs::temp_directory_path() /
            ("tavisk_e2e_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }

  // Runs the converter's calls against the plugin; the CMS (receiver-sim)
  // runs meanwhile. Checks the replies and the lines the CMS read.
  void RunAndCheck(Child& receiver, const nlohmann::json& settings, int waitMs) {
    // The sleep of waitMs gives the link time to come up before Notify; the later 1500 ms leaves
    // room for heartbeats before Stop.
    nlohmann::json script = nlohmann::json::array({
        {{"call", "Config"}, {"arg", R"({"ConfigType":"transConfig","Value":"{\"alarm\":true}"})"}},
        {{"call", "Config"}, {"arg", CmsConfig(settings)}},
        {{"call", "SetEventCodeInfo"},
         {"arg", R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1}})"}},
        {{"call", "Start"}, {"arg", ""}},
        {{"sleep_ms", waitMs}},
        {{"call", "Notify"}, {"arg", Events()}},
        {{"sleep_ms", 1500}},
        {{"call", "Stop"}, {"arg", ""}},
    });
    std::ofstream(work_ / "script.json") << script.dump();
    Child converter({CONVERTER_SIM, "--plugin", TAVISK_PROGRAM, "--workdir", work_.string(), "--script",
                     (work_ / "script.json").string()});
    std::map<std::string, nlohmann::json> results;
    std::string line;
    while (converter.ReadLine(&line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      // Notify replies are collected by key; every other call must return an empty error.
      if (j.value("method", "") == "PluginObject.Notify") {
        ASSERT_EQ(j["error"], "") << line;
        for (auto& e : nlohmann::json::parse(j["reply"].get<std::string>())) results[e["key"]] = e;
      } else if (j.contains("method")) {
        EXPECT_EQ(j["error"], "") << line;
      }
    }
    EXPECT_EQ(converter.Wait(), 1);  // converter-sim: "k3" was not forwarded
    EXPECT_EQ(results["k1"]["status"], 1);
    EXPECT_EQ(results["k1"]["eventCode"], "1130");
    EXPECT_EQ(results["k2"]["status"], 1);
    EXPECT_EQ(results["k3"]["status"], 3);  // not in the table: filtered

    // Terminating first lets the receiver write its stats line and close its output, so the read
    // loop below ends.
    receiver.Terminate();
    std::vector<nlohmann::json> alarms;
    size_t heartbeats = 0;
    nlohmann::json stats;
    while (receiver.ReadLine(&line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      if (j.contains("stats")) {  // the counters, written when the receiver ends
        stats = j;
        continue;
      }
      EXPECT_EQ(j["well_formed"], true) << line;
      if (j["kind"] == "alarm") alarms.push_back(j);
      if (j["kind"] == "heartbeat") ++heartbeats;
    }
    // Only k1 and k2 reach the CMS; k3 was filtered.
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(stats["messages"]["alarm"], 2) << stats;
    EXPECT_EQ(stats["messages"]["heartbeat"], heartbeats) << stats;
    // The text joins "5", reciverNum "01" and lineNum "001", then splices device id 1234 after the
    // first two digits of MessageData: 18 + 1234 + 113001005.
    EXPECT_EQ(alarms[0]["text"], "501001 181234113001005");
    EXPECT_EQ(alarms[0]["compatibility"], "MLR2000");
    // The second alarm, from deviceId "Converter", carries the configured accountID.
    EXPECT_EQ(alarms[1]["account"], "0042");
    EXPECT_GE(heartbeats, 1u);
  }

  fs::path work_;
};

TEST_F(TaviskEndToEnd, ClientModeDialsTheCms) {
  Child receiver({RECEIVER_SIM, "--protocol", "surgard", "--port", "0"});
  std::string line;
  ASSERT_TRUE(receiver.ReadLine(&line));
  // receiver-sim's first line names the port it bound for --port 0.
  const int port = nlohmann::json::parse(line)["port"].get<int>();
  RunAndCheck(receiver, {{"port", port}}, 200);
}

TEST_F(TaviskEndToEnd, ServerModeIsDialedByTheCms) {
  const int port = testing_support::FreeLoopbackPort();
  Child receiver({RECEIVER_SIM, "--protocol", "surgard", "--connect", "127.0.0.1:" + std::to_string(port)});
  std::string line;
  ASSERT_TRUE(receiver.ReadLine(&line));
  EXPECT_EQ(nlohmann::json::parse(line)["connecting"], "127.0.0.1:" + std::to_string(port));
  // Server mode waits 1500 ms so receiver-sim has dialed in before the events are sent.
  RunAndCheck(receiver, {{"transforwardMode", 1}, {"port", port}}, 1500);
}

TEST_F(TaviskEndToEnd, SerialModeOverAPtyPair) {
  if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  const std::string cmsEnd = (work_ / "cms").string();
  const std::string pluginEnd = (work_ / "plugin").string();
  Child socat({"/usr/bin/socat", "pty,rawer,link=" + cmsEnd, "pty,rawer,link=" + pluginEnd});
  // Waits up to 200 × 10 ms for socat to create both pty links.
  for (int i = 0; i < 200 && !(fs::exists(cmsEnd) && fs::exists(pluginEnd)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(cmsEnd) && fs::exists(pluginEnd));
  Child receiver({RECEIVER_SIM, "--protocol", "surgard", "--serial", cmsEnd, "--baud", "9600"});
  std::string line;
  ASSERT_TRUE(receiver.ReadLine(&line));
  EXPECT_EQ(nlohmann::json::parse(line)["serial"], cmsEnd);
  // mode 0 selects the serial line, on the plugin's end of the pty pair.
  RunAndCheck(receiver, {{"mode", 0}, {"serialPort", pluginEnd}, {"recvComHeartbeatAck", true}}, 200);
}

}  // namespace
