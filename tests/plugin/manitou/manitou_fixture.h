#pragma once
// A manitou plugin object in-process with a fake clock, a recording notice
// output and Manitou receivers on loopback, for the forwarding, media worker
// and two-step tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/applog.h"
#include "common/clock.h"
#include "platform/process.h"
#include "common/encoding.h"
#include "plugin/manitou/manitou_protocol.h"
#include "plugin/notices.h"
#include "sim/manitou_receiver.h"
#include "testing/clock_drive.h"
#include "types/json.h"

namespace manitou::testing {

// Burglary (alarm class), a test report (class 4), a disabled fault row.
inline constexpr const char* kCodeTable = R"({
  "1130":{"eventName":"Burglary","originalCode":"","eventType":0,"cidCode":"1130","dscCode":"BA","enable":1},
  "1602":{"eventName":"Periodic test","originalCode":"","eventType":4,"cidCode":"1602","dscCode":"RP","enable":1},
  "1301":{"eventName":"AC loss","originalCode":"","eventType":1,"cidCode":"1301","dscCode":"AT","enable":0},
  "1302":{"eventName":"Low battery","originalCode":"","eventType":1,"cidCode":"1302","dscCode":"YT","enable":1}
})";

inline constexpr int64_t kEventUtc = 1710403509;  // 2024-03-14 08:05:09 UTC

// Content of a plain alarm event; `extra` adds payload members.
inline std::string AlarmContent(const std::string& messageData = "113001015",
                                const std::string& extra = "") {
  return R"({"UTC":1,"RealUTC":1710403509,"Format":1,"MessageData":")" + messageData +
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

// Serves every address with the same bytes, counting the requests.
class FakeDownloader final : public MediaDownloader {
 public:
  explicit FakeDownloader(std::string bytes) : bytes_(std::move(bytes)) {}
  DownloadResult Download(std::string_view url, MediaFile* body, std::stop_token) override {
    std::lock_guard lock(mu_);
    urls_.emplace_back(url);
    body->Clear();
    return body->Append(bytes_) ? DownloadResult::kOk : DownloadResult::kTooLarge;
  }
  std::vector<std::string> Urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  const std::string bytes_;
  std::mutex mu_;
  std::vector<std::string> urls_;
};

class ManitouTest : public ::testing::Test {
 protected:
  ManitouTest()
      : notices_([this](std::string_view, std::string_view value) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(value);
        }, &clock_) {
    work_ = std::filesystem::temp_directory_path() /
            ("manitou_test_" + std::to_string(platform::CurrentProcessId()) + "_" + std::to_string(++Counter()));
    std::filesystem::create_directories(work_);
  }
  ~ManitouTest() override { std::filesystem::remove_all(work_); }

  // The downloader of the plugin under test; the libcurl one by default,
  // with a short time limit and the extra roots file in the test's folder.
  virtual std::unique_ptr<MediaDownloader> MakeDownloader() {
    CurlDownloaderOptions o;
    o.timeout = std::chrono::seconds(2);
    o.extraRootsFile = ExtraRootsFile();
    return MakeCurlDownloader(o);
  }
  std::string ExtraRootsFile() const { return (work_ / "media-ca.pem").string(); }

  void SetUp() override {
    auto protocol = std::make_unique<ManitouProtocol>(clock_, MakeDownloader());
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

  sim::ManitouReceiver& AddReceiver(sim::AnswerMode mode = sim::AnswerMode::kAck) {
    sim::ReceiverOptions o;
    o.answer = mode;
    receivers_.push_back(std::make_unique<sim::ManitouReceiver>(o));
    std::string error;
    EXPECT_TRUE(receivers_.back()->Start(&error)) << error;
    return *receivers_.back();
  }

  // The settings the tests start from; `patch` overrides keys of the
  // settings, `rules` of the forwarding rules.
  void Configure(int port, const nlohmann::json& patch = {}, const nlohmann::json& rules = {}) {
    nlohmann::json settings = {
        {"mode", 1},                 {"transforwardMode", 0},   {"connectionType", 0},
        {"address", "127.0.0.1"},    {"port", port},            {"secondaryEnable", false},
        {"secondaryAddress", ""},    {"secondaryPort", 0},      {"lineNum", "1"},
        {"retransmissionTimes", 3},  {"responseTimeout", 1},    {"heartbeatEnable", false},
        {"interval", 60}};
    for (auto it = patch.begin(); it != patch.end(); ++it) settings[it.key()] = it.value();
    nlohmann::json trans = {{"alarm", true},        {"fault", false},
                            {"operation", true},    {"armingDisArming", true},
                            {"videoReview", false}, {"alarmForwardImmediately", false}};
    for (auto it = rules.begin(); it != rules.end(); ++it) trans[it.key()] = it.value();
    nlohmann::json cms = {{"enable", true},
                          {"accountID", "9999"},
                          {"protocol", "Manitou"},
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

  // Moves the fake clock until `done` holds (at most `limit` of fake time).
  bool AdvanceUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    return clock_.AdvanceUntil(done, std::chrono::milliseconds(100), limit);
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

  // Notify with one event in this thread without moving the clock: for
  // deliveries that wait for nothing (an acknowledging receiver, or nothing
  // sent), so that ages on the clock stay exact.
  types::InterEventData NotifyNow(const types::InterEventData& event) {
    std::vector<std::optional<types::InterEventData>> in{event};
    const std::string reply = plugin_->Notify(types::json::Encode(in)).reply;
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

  static std::vector<sim::ManitouMessage> Kind(const sim::ManitouReceiver& rx, const std::string& kind) {
    std::vector<sim::ManitouMessage> out;
    for (auto& m : rx.Messages()) {
      if (m.kind == kind) out.push_back(m);
    }
    return out;
  }

  static int& Counter() {
    static int n = 0;
    return n;
  }

  common::FakeClock clock_;
  applog::Capture log_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  plugin::ScopedNoticeOutput notices_;
  std::filesystem::path work_;
  std::vector<std::unique_ptr<sim::ManitouReceiver>> receivers_;
  ManitouProtocol* protocol_ = nullptr;
  std::unique_ptr<Plugin> plugin_;
};

}  // namespace manitou::testing
