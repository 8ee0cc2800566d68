// The real programs together: receiver-sim plays the Manitou receiver,
// converter-sim drives the manitou program over its RPC endpoint, and a local
// HTTPS server whose chain ends in the installation's own root serves the
// picture of a two-step alarm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/media_limits.h"
#include "testing/child_process.h"
#include "http_test_server.h"

namespace {

namespace fs = std::filesystem;
using manitou::testing::HttpTestServer;
using Behaviour = HttpTestServer::Behaviour;

using testing_support::Child;

// Points the plugin at the local receiver on 127.0.0.1. The settings are dumped and base64-encoded
// into pluginConfigValue, and the CMS object is dumped again into Value as a string.
std::string CmsConfig(int port, int responseTimeout = 2, bool heartbeat = true) {
  nlohmann::json settings = {{"mode", 1}, {"address", "127.0.0.1"}, {"port", port},
                             {"lineNum", "3"}, {"retransmissionTimes", 2},
                             {"responseTimeout", responseTimeout}, {"heartbeatEnable", heartbeat},
                             {"interval", 1}};
  nlohmann::json cms = {{"enable", true}, {"accountID", "9999"}, {"protocol", "Manitou"},
                        {"pluginConfigValue", common::Base64Encode(settings.dump())}};
  return nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump();
}

// Step 0 leaves out URLInfo, giving a plain alarm. Step 1 carries the media URL and file type, and
// step 2 only the alarm id and URL state.
std::string Payload(const std::string& url, int step) {
  nlohmann::json p = {{"UTC", 1}, {"RealUTC", 1710403509}, {"Format", 1},
                      {"MessageData", "18113001015"}, {"Description", "Burglary"}};
  if (step == 1) p["URLInfo"] = {{"Step", 1}, {"AlarmId", "A1"}, {"URL", url}, {"FileType", 1}};
  if (step == 2) p["URLInfo"] = {{"Step", 2}, {"AlarmId", "A1"}, {"URLState", 1}};
  return p.dump();
}

// A one-event array. alarmId is added only when non-empty, and these tests put the step-2 payload
// text in it.
std::string Events(const std::string& key, const std::string& content, const std::string& alarmId) {
  nlohmann::json e = {{"key", key}, {"deviceId", "ABCD"}, {"content", content}};
  if (!alarmId.empty()) e["alarmId"] = alarmId;
  return nlohmann::json::array({e}).dump();
}

TEST(ManitouEndToEnd, AlarmHeartbeatAndPictureReachTheReceiver) {
  const manitou::testing::TestChain& chain = manitou::testing::TestCertificateChain();
  ASSERT_FALSE(chain.dir.empty());
  // The work directory is named by pid, so concurrent runs do not share media, config or logs.
  fs::path work = fs::temp_directory_path() / ("manitou_e2e_" + std::to_string(::getpid()));
  fs::create_directories(work / "media");
  fs::create_directories(work / "pluginconf" / "manitou");
  // The chain's root goes into the plugin's config directory as media-ca.pem, so the plugin can
  // verify the local HTTPS server.
  fs::copy_file(chain.rootPem, work / "pluginconf" / "manitou" / "media-ca.pem",
                fs::copy_options::overwrite_existing);

  HttpTestServer https(&chain);
  // The length is given explicitly, so the embedded zero byte stays in the string.
  const std::string picture("\xFF\xD8\xFF\xE0 a picture \x00\x7F", 17);
  https.Serve("/snap.jpg", {200, picture});
  // The query is given out of name order; the last check expects it sorted.
  const std::string url = https.Url("/snap.jpg?token=b&a=1");

  // Port 0 lets the receiver pick a free port, which it reports as JSON on its first line.
  Child receiver({RECEIVER_SIM, "--protocol", "manitou", "--port", "0", "--save-media",
                  (work / "media").string()});
  std::string line;
  ASSERT_TRUE(receiver.ReadLine(&line));
  const int port = nlohmann::json::parse(line)["port"].get<int>();

  // Configuration comes before Start and events after it. The plain alarm gets a status at once,
  // while the step-1 and first step-2 notifies return none. After the 4.5 s sleep, the repeated
  // step-2 notify reports status 1.
  nlohmann::json script = nlohmann::json::array({
      {{"call", "Config"},
       {"arg", R"({"ConfigType":"transConfig","Value":"{\"alarm\":true,\"videoReview\":true}"})"}},
      {{"call", "Config"}, {"arg", CmsConfig(port)}},
      {{"call", "SetEventCodeInfo"},
       {"arg", R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1}})"}},
      {{"call", "Start"}, {"arg", ""}},
      {{"call", "Notify"}, {"arg", Events("plain", Payload("", 0), "")}},
      {{"call", "Notify"}, {"arg", Events("two-step", Payload(url, 1), "")}},
      {{"call", "Notify"}, {"arg", Events("two-step", Payload(url, 1), Payload("", 2))}},
      {{"sleep_ms", 4500}},
      {{"call", "Notify"}, {"arg", Events("two-step", Payload(url, 1), Payload("", 2))}},
      {{"call", "Stop"}, {"arg", ""}},
  });
  std::ofstream(work / "script.json") << script.dump();

  Child converter({CONVERTER_SIM, "--plugin", MANITOU_PROGRAM, "--workdir", work.string(),
                   "--script", (work / "script.json").string()});
  std::vector<nlohmann::json> replies;
  // Reads the converter's JSON lines until it exits. Only Notify replies are kept, and every other
  // call must report an empty error.
  while (converter.ReadLine(&line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.value("method", "") == "PluginObject.Notify") {
      ASSERT_EQ(j["error"], "") << line;
      // The reply is a JSON string holding an array; only the first event result is kept.
      replies.push_back(nlohmann::json::parse(j["reply"].get<std::string>())[0]);
    } else if (j.contains("method")) {
      EXPECT_EQ(j["error"], "") << line;
    }
  }
  EXPECT_EQ(converter.Wait(), 0);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0]["status"], 1);
  // A null status means the two-step alarm has no result yet.
  EXPECT_TRUE(replies[1]["status"].is_null());
  EXPECT_TRUE(replies[2]["status"].is_null());
  EXPECT_EQ(replies[3]["status"], 1);
  EXPECT_EQ(replies[3]["reason"], "");
  EXPECT_EQ(replies[3]["eventCode"], "1130");

  std::map<std::string, std::vector<nlohmann::json>> received;
  // Reads at most 64 receiver lines and stops once media, alarm and heartbeat have each appeared.
  for (int i = 0; i < 64 && (received["media"].empty() || received["alarm"].empty() ||
                             received["heartbeat"].empty());
       ++i) {
    if (!receiver.ReadLine(&line)) break;
    auto j = nlohmann::json::parse(line);
    received[j["kind"].get<std::string>()].push_back(j);
  }
  ASSERT_EQ(received["alarm"].size(), 1u);
  // The alarm carries the device id, the configured line "3" and the event code set by
  // SetEventCodeInfo.
  EXPECT_EQ(received["alarm"][0]["id"], "ABCD");
  EXPECT_EQ(received["alarm"][0]["line"], "3");
  EXPECT_EQ(received["alarm"][0]["event"], "1130");
  EXPECT_FALSE(received["heartbeat"].empty());
  ASSERT_EQ(received["media"].size(), 1u);
  const nlohmann::json& media = received["media"][0];
  // The byte count, lengths_ok and the saved file together prove the picture arrived whole, zero
  // byte included.
  EXPECT_EQ(media["bytes"], picture.size());
  EXPECT_EQ(media["lengths_ok"], true);
  EXPECT_EQ(media["ext"], "jpg");
  EXPECT_EQ(media["date"], "");
  std::stringstream saved;
  saved << std::ifstream(media["saved"].get<std::string>(), std::ios::binary).rdbuf();
  EXPECT_EQ(saved.str(), picture);
  // The query went out sorted by name.
  EXPECT_EQ(https.Targets().front(), "/snap.jpg?a=1&token=b");
  fs::remove_all(work);
}

// Media at and above the size bound, and a media packet the receiver never
// answers: every alarm reaches the receiver, with its media or as the plain
// alarm, and the event's result says which.
TEST(ManitouEndToEnd, EveryAlarmGoesOutWhateverBecomesOfItsMedia) {
  // A separate per-pid work directory, removed at the end.
  fs::path work = fs::temp_directory_path() / ("manitou_e2e_bound_" + std::to_string(::getpid()));
  fs::create_directories(work);
  constexpr size_t kBound = common::kMaxMediaFileBytes;
  HttpTestServer http;
  // Generated bodies: one exactly at the bound with announce off, one a byte above it, and one of
  // 100 MiB (104857600 bytes). The last path serves the 7-byte "picture".
  http.Serve("/bound.mp4", {.behaviour = Behaviour::kGenerated, .size = kBound, .announce = false});
  http.Serve("/above.jpg", {.behaviour = Behaviour::kGenerated, .size = kBound + 1});
  http.Serve("/huge.mp4", {.behaviour = Behaviour::kGenerated, .size = size_t{100} << 20});
  http.Serve("/snap.jpg", {200, "picture"});

  // Three packets acknowledged (the media at the bound, two plain alarms),
  // the next media packet never answered in its two attempts; then the
  // supervisor's probe and the plain alarm are acknowledged.
  Child receiver({RECEIVER_SIM, "--protocol", "manitou", "--port", "0", "--script",
                  "ack 3, silent 2, ack"});
  std::string line;
  ASSERT_TRUE(receiver.ReadLine(&line));
  const int port = nlohmann::json::parse(line)["port"].get<int>();

  struct Media {
    const char* key;
    std::string url;
    int fileType;
  };
  const Media media[] = {{"bound", http.Url("/bound.mp4"), 2},
                         {"above", http.Url("/above.jpg"), 1},
                         {"huge", http.Url("/huge.mp4"), 2},
                         {"unanswered", http.Url("/snap.jpg"), 1}};
  nlohmann::json script = nlohmann::json::array({
      {{"call", "Config"},
       {"arg", R"({"ConfigType":"transConfig","Value":"{\"alarm\":true,\"videoReview\":true}"})"}},
      // A receiver takes a while to read a packet of 43 MiB.
      {{"call", "Config"}, {"arg", CmsConfig(port, 10, false)}},
      {{"call", "SetEventCodeInfo"},
       {"arg", R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1}})"}},
      {{"call", "Start"}, {"arg", ""}},
  });
  for (const Media& m : media) {
    // Before the unanswered picture, the plugin is reconfigured with response timeout 1, so its
    // two attempts end quickly.
    if (std::string_view(m.key) == "unanswered") {
      script.push_back({{"call", "Config"}, {"arg", CmsConfig(port, 1, false)}});
    }
    nlohmann::json first = nlohmann::json::parse(Payload(m.url, 1));
    first["URLInfo"]["FileType"] = m.fileType;
    script.push_back({{"call", "Notify"}, {"arg", Events(m.key, first.dump(), "")}});
    // The step-2 notify is retried every 500 ms, up to 120 times, until it yields a result, so
    // each media finishes before the next starts.
    script.push_back({{"call", "Notify"},
                      {"arg", Events(m.key, first.dump(), Payload("", 2))},
                      {"until_result", {{"every_ms", 500}, {"times", 120}}}});
  }
  script.push_back({{"call", "Stop"}, {"arg", ""}});
  std::ofstream(work / "script.json") << script.dump();

  Child converter({CONVERTER_SIM, "--plugin", MANITOU_PROGRAM, "--workdir", work.string(),
                   "--script", (work / "script.json").string()});
  std::map<std::string, nlohmann::json> results;  // the last reply for each key
  while (converter.ReadLine(&line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.value("method", "") != "PluginObject.Notify") continue;
    ASSERT_EQ(j["error"], "") << line;
    nlohmann::json event = nlohmann::json::parse(j["reply"].get<std::string>())[0];
    results[event["key"].get<std::string>()] = event;
  }
  EXPECT_EQ(converter.Wait(), 0);

  // The reason expected when an alarm went out without its media.
  const std::string k305 = "Incorrect alarm event data.";
  struct Expected {
    const char* key;
    const std::string reason;  // "" with its media, 305 as the plain alarm
  };
  for (const Expected& e : {Expected{"bound", ""}, Expected{"above", k305}, Expected{"huge", k305},
                            Expected{"unanswered", k305}}) {
    SCOPED_TRACE(e.key);
    EXPECT_EQ(results[e.key]["status"], 1) << results[e.key].dump();
    EXPECT_EQ(results[e.key].value("reason", ""), e.reason);
    EXPECT_EQ(results[e.key]["eventCode"], "1130");
  }

  std::map<std::string, std::vector<nlohmann::json>> received;
  // At most 32 lines; lines without a kind are skipped.
  for (int i = 0; i < 32 && (received["media"].size() < 3 || received["alarm"].size() < 3); ++i) {
    if (!receiver.ReadLine(&line)) break;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.contains("kind")) received[j["kind"].get<std::string>()].push_back(j);
  }
  // The media at the bound, whole; twice the unanswered picture.
  ASSERT_EQ(received["media"].size(), 3u);
  EXPECT_EQ(received["media"][0]["bytes"], kBound);
  EXPECT_EQ(received["media"][0]["lengths_ok"], true);
  // 7 bytes is the "picture" body; records 1 and 2 are its two unanswered attempts.
  EXPECT_EQ(received["media"][1]["bytes"], 7);
  EXPECT_EQ(received["media"][1]["answer"], "silent");
  // Three plain alarms: above, huge and unanswered each went out without media.
  EXPECT_EQ(received["alarm"].size(), 3u);

  // One line says why the large files went without their media.
  std::stringstream errors;
  // Joins every log file whose name starts with "error" in the plugin's log directory.
  for (const auto& entry : fs::directory_iterator(work / "log" / "pluginlogs" / "manitou")) {
    if (entry.path().filename().string().rfind("error", 0) == 0) {
      errors << std::ifstream(entry.path()).rdbuf();
    }
  }
  const std::string text = errors.str();
  // 33554433 is the bound plus one, the size of /above.jpg; the next line checks the 100 MiB file.
  EXPECT_NE(text.find("media of 33554433 bytes is above the size bound of 33554432 bytes"), std::string::npos);
  EXPECT_NE(text.find("media of 104857600 bytes is above the size bound of 33554432 bytes"), std::string::npos);
  EXPECT_NE(text.find("media packet not delivered, the alarm goes without it"), std::string::npos);
  fs::remove_all(work);
}

}  // namespace
