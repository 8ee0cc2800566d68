// The real programs together: receiver-sim plays the station, converter-sim
// drives the pomerin program over its RPC endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;

using testing_support::Child;

std::string CmsConfig(int port, const std::string& type, const std::string& key) {
  nlohmann::json settings = {{"idToken", "ContactID"}, {"mode", 1}, {"address", "127.0.0.1"},
                             {"port", port}, {"encryptionType", type}, {"encryptionKey", key},
                             {"lineNum", "0"}, {"retransmissionTimes", 2}, {"responseTimeout", 1},
                             {"heartbeatEnable", false}, {"interval", 60}};
  nlohmann::json cms = {{"enable", true}, {"accountID", "1234"}, {"protocol", "SIA DC-09"},
                        {"pluginConfigValue", common::Base64Encode(settings.dump())}};
  return nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump();
}

std::string Events(const std::string& key, const std::string& deviceId) {
  nlohmann::json content = {{"UTC", 1}, {"RealUTC", 1711029909}, {"Format", 1},
                            {"MessageData", "18113001015"}, {"Description", "Burglary"}};
  return nlohmann::json::array({{{"key", key}, {"deviceId", deviceId}, {"content", content.dump()}}})
      .dump();
}

TEST(PomerinEndToEnd, PlainAndEncryptedEventsReachTheReceiver) {
  const std::string keyHex = "00112233445566778899AABBCCDDEEFF";
  Child receiver({RECEIVER_SIM, "--port", "0", "--key", keyHex});
  std::string line;
  ASSERT_TRUE(receiver.ReadLine(&line));
  int port = nlohmann::json::parse(line)["port"].get<int>();

  fs::path work = fs::temp_directory_path() / ("pomerin_e2e_" + std::to_string(::getpid()));
  fs::create_directories(work);
  nlohmann::json script = nlohmann::json::array({
      {{"call", "Config"},
       {"arg", R"({"ConfigType":"transConfig","Value":"{\"alarm\":true}"})"}},
      {{"call", "Config"}, {"arg", CmsConfig(port, "None", "")}},
      {{"call", "SetEventCodeInfo"},
       {"arg", R"({"1130":{"eventName":"Burglary","eventType":0,"cidCode":"E130","dscCode":"BA","enable":1}})"}},
      {{"call", "Start"}, {"arg", ""}},
      {{"call", "Notify"}, {"arg", Events("plain", "ABCD")}},
      {{"call", "Config"}, {"arg", CmsConfig(port, "AES", keyHex)}},
      {{"call", "Notify"}, {"arg", Events("aes", "Converter_Primary")}},
      {{"call", "Config"}, {"arg", CmsConfig(port, "AES", keyHex.substr(2))}},
      {{"call", "Notify"}, {"arg", Events("badkey", "ABCD")}},
      {{"call", "Stop"}, {"arg", ""}},
  });
  std::ofstream(work / "script.json") << script.dump();

  Child converter({CONVERTER_SIM, "--plugin", POMERIN_PROGRAM, "--workdir", work.string(),
                   "--script", (work / "script.json").string()});
  std::map<std::string, nlohmann::json> results;
  std::vector<int64_t> noticeStatuses;
  while (converter.ReadLine(&line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.contains("notify")) noticeStatuses.push_back(j["notify"]["status"].get<int64_t>());
    if (j.value("method", "") == "PluginObject.Notify") {
      ASSERT_EQ(j["error"], "") << line;
      for (auto& e : nlohmann::json::parse(j["reply"].get<std::string>())) results[e["key"]] = e;
    } else if (j.contains("method")) {
      EXPECT_EQ(j["error"], "") << line;
    }
  }
  EXPECT_EQ(converter.Wait(), 1);  // converter-sim: "badkey" was not forwarded

  EXPECT_EQ(results["plain"]["status"], 1);
  EXPECT_EQ(results["aes"]["status"], 1);
  EXPECT_EQ(results["badkey"]["status"], 3);
  EXPECT_EQ(results["badkey"]["reason"],
            "Failed to configure the forwarding protocol rules. The encryption key is invalid.");
  EXPECT_EQ(noticeStatuses, (std::vector<int64_t>{1, 2, 3, 1, 2, 3, 4}));

  std::vector<nlohmann::json> received;
  for (int i = 0; i < 2 && receiver.ReadLine(&line); ++i) received.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["data"], "[#ABCD|E130 01 015]");
  EXPECT_EQ(received[0]["encrypted"], false);
  EXPECT_EQ(received[1]["data"], "[#1234|E130 01 015]");
  EXPECT_EQ(received[1]["encrypted"], true);
  for (auto& m : received) {
    EXPECT_TRUE(m["crc_ok"].get<bool>());
    EXPECT_TRUE(m["len_ok"].get<bool>());
  }

  // The key never reaches the plugin's log files, in any form.
  std::string key;
  ASSERT_TRUE(common::HexDecode(keyHex, &key));
  const std::string forms[] = {keyHex, keyHex.substr(2), "00112233445566778899aabbccddeeff",
                               common::Base64Encode(key)};
  int files = 0;
  for (auto& entry : fs::recursive_directory_iterator(work / "log")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::stringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    for (const std::string& form : forms) {
      EXPECT_EQ(text.str().find(form), std::string::npos) << entry.path() << " holds " << form;
    }
  }
  EXPECT_GT(files, 0);
  fs::remove_all(work);
}

}  // namespace
