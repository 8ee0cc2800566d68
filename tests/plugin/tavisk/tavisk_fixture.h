#pragma once
// A tavisk plugin object in-process on a fake clock, with a recording notice
// output and a CMS for each link mode: Sur-Gard CMS receivers on loopback that
// the plugin dials (client mode) or that dial the plugin (server mode), and a
// scripted CMS at the far end of a pseudo-terminal (serial mode).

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
#include "plugin/tavisk/tavisk_protocol.h"
#include "sim/surgard_receiver.h"
#include "testing/clock_drive.h"
#include "testing/free_port.h"
#include "types/json.h"

namespace tavisk::testing {

// Burglary (alarm class, CID code as the device reports it), a test report
// (class 4), a disabled row and a fault row.
inline constexpr const char* kCodeTable = R"({
  "1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1},
  "1602":{"eventName":"Periodic test","originalCode":"","eventType":4,"cidCode":"1602","dscCode":"RP","enable":1},
  "1301":{"eventName":"AC loss","originalCode":"","eventType":1,"cidCode":"1301","dscCode":"AT","enable":0},
  "1373":{"eventName":"Fire trouble","originalCode":"","eventType":1,"cidCode":"1373","dscCode":"FT","enable":1}
})";

// Payload of a plain alarm.
inline std::string AlarmContent(const std::string& messageData = "113001005", int64_t format = 1) {
  return R"({"UTC":1,"RealUTC":1711029909,"Format":)" + std::to_string(format) +
         R"(,"MessageData":")" + messageData + R"(","Description":"Burglary"})";
}
// Payload of a media step.
inline std::string MediaStep(int64_t step) {
  return R"({"UTC":1,"Format":1,"MessageData":"113001005","URLInfo":{"AlarmId":"a1","Step":)" +
         std::to_string(step) + "}}";
}

inline types::InterEventData Event(const std::string& key, const std::string& deviceId,
                                   std::optional<std::string> content,
                                   std::optional<std::string> alarmId = std::nullopt) {
  types::InterEventData e;
  e.Key = key;
  e.DeviceId = deviceId;
  e.EventName = "Burglary";
  e.Content = std::move(content);
  e.AlarmId = std::move(alarmId);
  return e;
}

struct Notice {
  int64_t status = 0;
  std::string deviceId;
  std::string eventCode;
  std::string content;
};

class TaviskFixture : public ::testing::Test {
 protected:
  TaviskFixture()
      : notices_([this](std::string_view, std::string_view value) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(value);
        }, &clock_) {}

  void SetUp() override {
    auto protocol = std::make_unique<TaviskProtocol>();
    protocol_ = protocol.get();
    plugin_ = std::make_unique<Plugin>(std::move(protocol), clock_);
    plugin_->Init();
    ASSERT_EQ(plugin_->SetEventCodeInfo(kCodeTable).error, "");
  }

  void TearDown() override {
    if (plugin_) {
      for (auto& r : receivers_) r->SetAnswer(sim::AnswerMode::kAck);
      if (serialCmsAcks_) serialCmsAcks_();
      Drive([&] { (void)plugin_->Stop(""); });
      plugin_.reset();
    }
    for (auto& r : receivers_) r->Stop();
  }

  // A CMS the plugin dials (client mode).
  sim::SurgardReceiver& AddReceiver(sim::AnswerMode mode = sim::AnswerMode::kAck, int port = 0) {
    sim::ReceiverOptions o;
    o.port = port;
    o.answer = mode;
    receivers_.push_back(std::make_unique<sim::SurgardReceiver>(o));
    std::string error;
    EXPECT_TRUE(receivers_.back()->Start(&error)) << error;
    return *receivers_.back();
  }
  // A CMS that dials the plugin's server on `port` (server mode).
  sim::SurgardReceiver& AddDialingCms(int port, sim::AnswerMode mode = sim::AnswerMode::kAck) {
    sim::ReceiverOptions o;
    o.transport = sim::Transport::kConnect;
    o.port = port;
    o.answer = mode;
    receivers_.push_back(std::make_unique<sim::SurgardReceiver>(o));
    std::string error;
    EXPECT_TRUE(receivers_.back()->Start(&error)) << error;
    return *receivers_.back();
  }

  // The settings the tests start from; `patch` overrides keys.
  void Configure(const nlohmann::json& patch = {}, const std::string& account = "0042",
                 bool alarms = true) {
    nlohmann::json settings = {
        {"compatibility", "MLR2"},   {"mode", 1},
        {"transforwardMode", 0},     {"connectionType", 0},
        {"address", "127.0.0.1"},    {"port", 1},
        {"secondaryEnable", false},  {"secondaryAddress", ""},
        {"secondaryPort", 2024},     {"reciverNum", "01"},
        {"lineNum", "1"},            {"retransmissionTimes", 3},
        {"responseTimeout", 1},      {"heartbeatEnable", false},
        {"interval", 60},            {"serialPort", serialPath_},
        {"serialBaudRate", 9600},    {"serialDataBits", 8},
        {"serialStopBits", 1},       {"serialParity", "None"},
        {"recvComHeartbeatAck", false}};
    for (auto it = patch.begin(); it != patch.end(); ++it) settings[it.key()] = it.value();
    nlohmann::json trans = {{"alarm", alarms}, {"fault", true}, {"operation", true},
                            {"armingDisArming", true}, {"videoReview", false}};
    nlohmann::json cms = {{"enable", true}, {"accountID", account}, {"protocol", "Sur-Gard"},
                          {"pluginConfigValue", common::Base64Encode(settings.dump())}};
    ASSERT_EQ(plugin_->Config(nlohmann::json{{"ConfigType", "transConfig"}, {"Value", trans.dump()}}.dump()).error, "");
    ASSERT_EQ(plugin_->Config(nlohmann::json{{"ConfigType", "cmsDynamicConfig"}, {"Value", cms.dump()}}.dump()).error, "");
  }

  void StartPlugin() { ASSERT_EQ(plugin_->Start("").error, ""); }

  // Runs `f` in a thread while the fake clock moves in 100 ms steps, until
  // `f` returns. A run that does not end within 20 fake minutes fails the test
  // and is ended by stopping the plugin.
  void Drive(const std::function<void()>& f) {
    testing_support::DriveOnClock(clock_, f, [this] { plugin_->setCurrentState(plugin::PluginState::kStopping); });
  }

  // Advances the fake clock until `done` holds (at most `limit` of fake time).
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    return clock_.AdvanceUntil(done, std::chrono::milliseconds(100), limit);
  }

  // Notify with one event; returns the event as the reply carries it.
  types::InterEventData NotifyOne(const types::InterEventData& event) {
    std::vector<std::optional<types::InterEventData>> in{event};
    std::string reply;
    Drive([&] { reply = plugin_->Notify(types::json::Encode(in)).reply; });
    return Decode(reply);
  }
  // Notify with one event that waits on nothing: the fake clock stands still
  // however long the call takes in real time.
  types::InterEventData NotifyOneNow(const types::InterEventData& event) {
    std::vector<std::optional<types::InterEventData>> in{event};
    return Decode(plugin_->Notify(types::json::Encode(in)).reply);
  }
  static types::InterEventData Decode(const std::string& reply) {
    std::vector<std::optional<types::InterEventData>> out;
    std::string error;
    EXPECT_TRUE(types::json::Decode(reply, &out, &error)) << error << reply;
    if (out.size() != 1 || !out[0]) return {};
    return *out[0];
  }

  // A Notify that runs until the plugin is stopped: starts it, waits until
  // `ready` holds, stops the plugin and returns the event as the reply has it.
  types::InterEventData NotifyUntilStopped(const types::InterEventData& event,
                                           const std::function<bool()>& ready) {
    std::vector<std::optional<types::InterEventData>> in{event};
    std::string reply;
    std::atomic<bool> notified{false};
    std::thread notify([&] {
      reply = plugin_->Notify(types::json::Encode(in)).reply;
      notified = true;
    });
    EXPECT_TRUE(Until(ready, std::chrono::hours(1)));
    EXPECT_FALSE(notified.load());
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
      (void)plugin_->Stop("");
      stopped = true;
    });
    EXPECT_TRUE(Until([&] { return notified && stopped; }, std::chrono::hours(1)));
    notify.join();
    stop.join();
    return Decode(reply);
  }

  std::vector<Notice> Notices() {
    std::lock_guard lock(mu_);
    std::vector<Notice> out;
    for (const std::string& line : lines_) {
      auto j = nlohmann::json::parse(line);
      out.push_back({j["status"].get<int64_t>(), j["deviceID"].get<std::string>(),
                     j["eventCode"].get<std::string>(), j["content"].get<std::string>()});
    }
    return out;
  }
  std::vector<int64_t> NoticeStatuses() {
    std::vector<int64_t> out;
    for (const Notice& n : Notices()) out.push_back(n.status);
    return out;
  }

  static size_t Count(const sim::SurgardReceiver& rx, const std::string& kind) {
    size_t n = 0;
    for (auto& m : rx.Messages()) n += m.kind == kind;
    return n;
  }

  common::FakeClock clock_;
  applog::Capture log_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  plugin::ScopedNoticeOutput notices_;
  std::vector<std::unique_ptr<sim::SurgardReceiver>> receivers_;
  // Serial mode (tavisk_serial_test.cc): the line the plugin opens, and how
  // the CMS at its far end is set to acknowledge before the plugin stops.
  std::string serialPath_;
  std::function<void()> serialCmsAcks_;
  TaviskProtocol* protocol_ = nullptr;
  std::unique_ptr<Plugin> plugin_;
};

}  // namespace tavisk::testing
