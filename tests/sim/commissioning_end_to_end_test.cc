// receiver-sim as a commissioning engineer runs it, against the real pomerin
// program driven by converter-sim: a strict receiver's refusals, a fault
// script followed step by step, and what every line and the statistics say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Child;

std::string CmsConfig(int port, int retransmissions) {
  nlohmann::json settings = {{"idToken", "ContactID"}, {"mode", 1}, {"address", "127.0.0.1"},
                             {"port", port}, {"encryptionType", "None"}, {"encryptionKey", ""},
                             {"lineNum", "0"}, {"retransmissionTimes", retransmissions},
                             {"responseTimeout", 1}, {"heartbeatEnable", false}, {"interval", 60}};
  nlohmann::json cms = {{"enable", true}, {"accountID", "1234"}, {"protocol", "SIA DC-09"},
                        {"pluginConfigValue", common::Base64Encode(settings.dump())}};
  return nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump();
}

// One Notify argument: an event `key` of device `deviceId` that happened at `realUtc`.
std::string Event(const std::string& key, const std::string& deviceId, int64_t realUtc) {
  nlohmann::json content = {{"UTC", realUtc}, {"RealUTC", realUtc}, {"Format", 1},
                            {"MessageData", "18113001015"}, {"Description", "Burglary"}};
  return nlohmann::json::array({{{"key", key}, {"deviceId", deviceId}, {"content", content.dump()}}}).dump();
}

// A receiver-sim started with `options` on a free port, and what it printed.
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
  // Ends it with SIGTERM; every message line it printed, and its statistics line.
  std::vector<nlohmann::json> Finish(nlohmann::json* stats) {
    EXPECT_EQ(child_.Terminate(), 0);
    std::vector<nlohmann::json> lines;
    std::string line;
    while (child_.ReadLine(&line)) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(j.is_object()) << line;
      if (j.contains("stats")) {
        *stats = j;
      } else {
        lines.push_back(j);
      }
    }
    return lines;
  }

 private:
  static std::vector<std::string> Args(std::vector<std::string> options) {
    options.insert(options.begin(), {RECEIVER_SIM, "--port", "0"});
    return options;
  }
  Child child_;
  int port_ = 0;
};

// Runs pomerin under converter-sim against `port` with `retransmissions`
// attempts per event: Config, Start, one Notify per event, Stop. Returns
// the status of every event by key.
std::map<std::string, int64_t> Forward(int port, int retransmissions, const std::vector<std::string>& events) {
  const fs::path work = fs::temp_directory_path() / ("commissioning_e2e_" + std::to_string(::getpid()));
  fs::create_directories(work);
  nlohmann::json script = nlohmann::json::array({
      {{"call", "Config"}, {"arg", R"({"ConfigType":"transConfig","Value":"{\"alarm\":true}"})"}},
      {{"call", "Config"}, {"arg", CmsConfig(port, retransmissions)}},
      {{"call", "SetEventCodeInfo"},
       {"arg", R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"E130","dscCode":"BA","enable":1}})"}},
      {{"call", "Start"}, {"arg", ""}},
  });
  for (const std::string& e : events) script.push_back({{"call", "Notify"}, {"arg", e}});
  script.push_back({{"call", "Stop"}, {"arg", ""}});
  std::ofstream(work / "script.json") << script.dump();

  Child converter({CONVERTER_SIM, "--plugin", POMERIN_PROGRAM, "--workdir", work.string(), "--script",
                   (work / "script.json").string()});
  std::map<std::string, int64_t> statuses;
  std::string line;
  while (converter.ReadLine(&line)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == "PluginObject.Notify") {
      for (auto& e : nlohmann::json::parse(j["reply"].get<std::string>())) statuses[e["key"]] = e["status"];
    }
  }
  // converter-sim's exit status says whether every event was forwarded.
  bool allForwarded = statuses.size() == events.size();
  for (const auto& [key, status] : statuses) allForwarded = allForwarded && status == 1;
  EXPECT_EQ(converter.Wait(), allForwarded ? 0 : 1);
  fs::remove_all(work);
  return statuses;
}

std::string Dump(const std::vector<nlohmann::json>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.dump() + "\n";
  return out;
}

std::vector<std::string> Answers(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l["answer"]);
  return out;
}

TEST(CommissioningEndToEnd, LateTimeStampIsRefusedUnderTheTimeWindow) {
  Receiver receiver({"--time-window", "40,20"});
  const int64_t now = std::time(nullptr);
  const auto statuses =
      Forward(receiver.port(), 1, {Event("fresh", "ABCD", now), Event("late", "ABCD", now - 3600)});
  nlohmann::json stats;
  const std::vector<nlohmann::json> lines = receiver.Finish(&stats);

  EXPECT_EQ(statuses.at("fresh"), 1);
  EXPECT_NE(statuses.at("late"), 1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["answer"], "ack");
  EXPECT_LE(std::abs(lines[0]["stamp_skew_s"].get<int64_t>()), 5);
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["answer"], "nak");
    const std::string why = lines[i]["refused"];
    EXPECT_NE(why.find("behind the receiver's clock; the window allows 40 s behind and 20 s ahead"),
              std::string::npos)
        << why;
    EXPECT_LE(lines[i]["stamp_skew_s"].get<int64_t>(), -3600);
  }
  EXPECT_EQ(stats["refused"]["time_stamp"], lines.size() - 1);
}

TEST(CommissioningEndToEnd, AccountsOtherThanTheReceiversAreRefused) {
  Receiver receiver({"--account", "9999,abcd"});
  const int64_t now = std::time(nullptr);
  const auto statuses = Forward(receiver.port(), 1, {Event("ours", "ABCD", now), Event("theirs", "5678", now)});
  nlohmann::json stats;
  const std::vector<nlohmann::json> lines = receiver.Finish(&stats);

  EXPECT_EQ(statuses.at("ours"), 1);
  EXPECT_NE(statuses.at("theirs"), 1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["account"], "ABCD");
  EXPECT_EQ(lines[0]["answer"], "ack");
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["account"], "5678");
    EXPECT_EQ(lines[i]["answer"], "nak");
    EXPECT_EQ(lines[i]["refused"], "account \"5678\" is not one of this receiver's");
  }
  EXPECT_EQ(stats["refused"]["account"], lines.size() - 1);
}

TEST(CommissioningEndToEnd, FaultScriptIsFollowedStepByStepAndLogged) {
  const fs::path log = fs::temp_directory_path() / ("commissioning_log_" + std::to_string(::getpid()) + ".jsonl");
  fs::remove(log);
  Receiver receiver({"--script", "ack, nak 2, delay 300 ack, close, ack", "--log", log.string()});
  const int64_t now = std::time(nullptr);
  const auto statuses = Forward(receiver.port(), 3,
                                {Event("first", "ABCD", now), Event("second", "ABCD", now), Event("third", "ABCD", now)});
  nlohmann::json stats;
  const std::vector<nlohmann::json> lines = receiver.Finish(&stats);

  // The plugin gets each event through in the end: the second after two NAKs
  // and a delayed ACK, the third after the receiver closed on it (and the
  // plugin probed the new connection with a NULL message).
  EXPECT_EQ(statuses.at("first"), 1);
  EXPECT_EQ(statuses.at("second"), 1);
  EXPECT_EQ(statuses.at("third"), 1);
  ASSERT_GE(lines.size(), 6u) << Dump(lines);
  const std::vector<std::string> answers = Answers(lines);
  EXPECT_EQ(std::vector<std::string>(answers.begin(), answers.begin() + 5),
            (std::vector<std::string>{"ack", "nak", "nak", "ack", "close"}))
      << Dump(lines);
  const int steps[] = {1, 2, 2, 3, 4};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["script_step"], i < 5 ? steps[i] : 5);
    EXPECT_EQ(lines[i].contains("delay_ms"), i == 3);
    // Every line says when and from where it came.
    EXPECT_EQ(lines[i]["time"].get<std::string>().size(), 29u);
    EXPECT_EQ(lines[i]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    if (i >= 5) {
      EXPECT_EQ(lines[i]["answer"], "ack");
    }
  }
  // The events' lines say what they mean; the last one is the third event
  // again, on a new connection.
  for (size_t i : {size_t{0}, size_t{4}, lines.size() - 1}) {
    EXPECT_EQ(lines[i]["id"], "ADM-CID");
    EXPECT_EQ(lines[i]["decoded"][0]["name"], "Burglary");
    EXPECT_EQ(lines[i]["decoded"][0]["qualifier_name"], "new event");
  }
  EXPECT_NE(lines[0]["peer"], lines.back()["peer"]);

  EXPECT_EQ(stats["stats"], "final");
  EXPECT_EQ(stats["messages"]["ADM-CID"], 6);
  EXPECT_EQ(stats["answers"]["ack"], lines.size() - 3);
  EXPECT_EQ(stats["answers"]["nak"], 2);
  EXPECT_EQ(stats["answers"]["close"], 1);
  EXPECT_GE(stats["connections"]["opened"], 2);

  // The log file holds the same lines as standard output.
  std::ifstream in(log);
  std::vector<nlohmann::json> logged;
  std::string line;
  while (std::getline(in, line)) logged.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(logged.size(), lines.size() + 2);  // the start line and the statistics line too
  EXPECT_TRUE(logged.front().contains("listening"));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(logged[i + 1], lines[i]);
  EXPECT_EQ(logged.back(), stats);
  fs::remove(log);
}

}  // namespace
