#pragma once
// A pomerin plugin object in-process with a fake clock, a recording notice
// output and DC-09 receivers on loopback, for the forwarding tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "plugin/notices.h"
#include "plugin/plugin_object.h"
#include "plugin/pomerin/pomerin_protocol.h"
#include "sim/dc09_receiver.h"
#include "testing/clock_drive.h"
#include "types/json.h"

namespace pomerin::testing {

inline constexpr int64_t kEventUtc = 1711029909;  // 2024-03-21 14:05:09 UTC

// Burglary (alarm class), a test report (class 4), a disabled row, a row
// whose qualifier no DCS action exists for, and a fault row without DCS code.
inline constexpr const char* kCodeTable = R"({
  "1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"E130","dscCode":"BA","enable":1},
  "1602":{"eventName":"Periodic test","originalCode":"","eventType":4,"cidCode":"E602","dscCode":"RP","enable":1},
  "1301":{"eventName":"AC loss","originalCode":"","eventType":1,"cidCode":"E301","dscCode":"AT","enable":0},
  "6130":{"eventName":"Odd","originalCode":"","eventType":0,"cidCode":"E130","dscCode":"BA","enable":1},
  "1140":{"eventName":"No DCS","originalCode":"","eventType":0,"cidCode":"E140","dscCode":"","enable":1}
})";

// Content of a plain alarm event.
inline std::string AlarmContent(const std::string& messageData = "113001015",
                                const std::string& extra = "") {
  return R"({"UTC":1,"RealUTC":1711029909,"Format":1,"MessageData":")" + messageData +
         R"(","Description":"Burglary")" + extra + "}";
}

inline types::InterEventData Event(const std::string& key, const std::string& deviceId,
                                   std::optional<std::string> content) {
  types::InterEventData e;
  e.Key = key;
  e.DeviceId = deviceId;
  e.EventName = "Burglary";
  e.Content = std::move(content);
  return e;
}

struct Notice {
  int64_t status = 0;
  std::string eventCode;
  std::string content;
};

class PomerinTest : public ::testing::Test {
 protected:
  PomerinTest()
      : notices_([this](std::string_view, std::string_view value) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(value);
        }, &clock_) {}

  void SetUp() override {
    auto protocol = std::make_unique<PomerinProtocol>();
    protocol_ = protocol.get();
    plugin_ = std::make_unique<Plugin>(std::move(protocol), clock_);
    plugin_->Init();
    ASSERT_EQ(plugin_->SetEventCodeInfo(kCodeTable).error, "");
  }

  void TearDown() override {
    if (plugin_) {
      for (auto& r : receivers_) r->SetAnswer(sim::AnswerMode::kAck);
      Drive([&] { (void)plugin_->Stop(""); });
      plugin_.reset();
    }
    for (auto& r : receivers_) r->Stop();
  }

  sim::Dc09Receiver& AddReceiver(sim::AnswerMode mode = sim::AnswerMode::kAck, int port = 0,
                                   std::string key = "") {
    sim::ReceiverOptions o;
    o.port = port;
    o.answer = mode;
    receivers_.push_back(std::make_unique<sim::Dc09Receiver>(o, sim::Dc09Protocol{std::move(key), {}}));
    std::string error;
    EXPECT_TRUE(receivers_.back()->Start(&error)) << error;
    return *receivers_.back();
  }

  // The pomerin settings the tests start from; `patch` overrides keys.
  void Configure(int port, const nlohmann::json& patch = {}, bool videoReview = false,
                 bool forwardImmediately = false) {
    nlohmann::json settings = {
        {"idToken", "ContactID"},     {"mode", 1},
        {"transforwardMode", 0},      {"connectionType", 0},
        {"address", "127.0.0.1"},     {"port", port},
        {"secondaryEnable", false},   {"secondaryAddress", ""},
        {"secondaryPort", 2024},      {"encryptionType", "None"},
        {"encryptionKey", ""},        {"reciverNum", "0"},
        {"reciverNumEnable", false},  {"lineNum", "0"},
        {"retransmissionTimes", 3},   {"responseTimeout", 1},
        {"heartbeatEnable", false},   {"interval", 60}};
    for (auto it = patch.begin(); it != patch.end(); ++it) settings[it.key()] = it.value();
    nlohmann::json trans = {{"alarm", true},         {"fault", true},
                            {"operation", true},     {"armingDisArming", true},
                            {"videoReview", videoReview},
                            {"alarmForwardImmediately", forwardImmediately}};
    nlohmann::json cms = {{"enable", true},
                          {"accountID", "1234"},
                          {"protocol", "SIA DC-09"},
                          {"pluginConfigValue", common::Base64Encode(settings.dump())}};
    ASSERT_EQ(plugin_->Config(nlohmann::json{{"ConfigType", "transConfig"}, {"Value", trans.dump()}}.dump()).error, "");
    ASSERT_EQ(plugin_->Config(nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump()).error, "");
  }

  void StartPlugin() { ASSERT_EQ(plugin_->Start("").error, ""); }

  // Runs `f` in a thread while the fake clock moves in 100 ms steps (each
  // with a moment of real time), until `f` returns. A run that does not end
  // within 20 fake minutes fails the test and is ended by stopping the plugin.
  void Drive(const std::function<void()>& f) {
    testing_support::DriveOnClock(clock_, f, [this] { plugin_->setCurrentState(plugin::PluginState::kStopping); });
  }

  // Runs the plugin's event handling in this thread, without moving the
  // clock: for flows that send nothing or get their ACK at once.
  types::InterEventData HandleOne(types::InterEventData event) {
    protocol_->handleEvent(*plugin_, event);
    return event;
  }

  // Notify with one event; returns the event as the reply carries it.
  types::InterEventData NotifyOne(const types::InterEventData& event) {
    std::vector<std::optional<types::InterEventData>> in{event};
    std::string reply;
    Drive([&] { reply = plugin_->Notify(types::json::Encode(in)).reply; });
    std::vector<std::optional<types::InterEventData>> out;
    std::string error;
    EXPECT_TRUE(types::json::Decode(reply, &out, &error)) << error << reply;
    if (out.size() != 1 || !out[0]) return {};
    return *out[0];
  }

  std::vector<Notice> Notices() {
    std::lock_guard lock(mu_);
    std::vector<Notice> out;
    for (const std::string& line : lines_) {
      auto j = nlohmann::json::parse(line);
      out.push_back({j["status"].get<int64_t>(), j["eventCode"].get<std::string>(),
                     j["content"].get<std::string>()});
    }
    return out;
  }
  std::vector<int64_t> NoticeStatuses() {
    std::vector<int64_t> out;
    for (const Notice& n : Notices()) out.push_back(n.status);
    return out;
  }
  void ClearNotices() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  common::FakeClock clock_;
  applog::Capture log_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  plugin::ScopedNoticeOutput notices_;
  std::vector<std::unique_ptr<sim::Dc09Receiver>> receivers_;
  PomerinProtocol* protocol_ = nullptr;
  std::unique_ptr<Plugin> plugin_;
};

}  // namespace pomerin::testing
