#pragma once
// The Manitou protocol of the plugin object: alarms as XML packets over the
// primary/secondary TCP client pair with acknowledgement and retransmission,
// the heartbeat packet every interval, two-step alarms whose picture or video
// follows (or lies in the converter's local storage) handed to the media
// worker, and the settings form. Owns the process's media worker.
//
// Thread safety: every method may be called from any thread. handleEvent runs
// concurrently for several Notify calls; settings are read as one copy per
// operation through the plugin object's getters; the media worker has its
// own locks.

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "plugin/manitou/manitou_packet.h"
#include "plugin/manitou/media_download.h"
#include "plugin/manitou/pic_video_handler.h"
#include "plugin/plugin_object.h"
#include "plugin/protocol.h"
#include "plugin/send_loop.h"
#include "types/protocol_config.h"

namespace manitou {

using Config = types::ManitouProtocolConfig;
using Plugin = plugin::PluginObject<Config>;

// Outcome of one alarm send run. The numbers appear in log lines; never renumber.
enum class SendOutcome : int {
  kAcked = 0,        // the receiver acknowledged the packet
  kFiltered = 2,     // the event is not to be forwarded
  kInvalidData = 3,  // no packet can be built from the event
  kMaxRetry = 5,     // the attempts of every link were used up
  kStopped = 7,      // the plugin stopped, or the link is stopped
};

// Pending two-step events wait this long for their media.
inline constexpr int64_t kMediaTimeoutSeconds = 300;
inline constexpr std::string_view kFirstAlarmSent = "FirstAlarmSent";

class ManitouProtocol final : public plugin::Protocol<Config> {
 public:
  static constexpr size_t kRecvBufferSize = 128;

  // `clock` paces the media worker (the plugin object has its own); the
  // worker downloads with `downloader` (libcurl when null).
  explicit ManitouProtocol(common::Clock& clock = common::SystemClock(),
                           std::unique_ptr<MediaDownloader> downloader = nullptr);

  std::string_view Type() const override { return "Manitou"; }
  // initTCPMulti.
  void Init(Plugin& plugin) override;
  int handleEvent(Plugin& plugin, types::InterEventData& event) override;
  void HeartbeatTask(Plugin& plugin, std::stop_token stop) override { handleHB(plugin, stop); }
  // The media worker starts after the heartbeat and stops after the links.
  void OnStarted(Plugin& plugin) override;
  void OnStopped(Plugin& plugin) override;
  // Every configuration message is passed on to the media worker.
  void OnTransConfig(Plugin&, std::string_view type, std::string_view value) override {
    (void)worker_.SetConfig(type, value);
  }
  void OnCmsDynamicConfig(Plugin&, std::string_view type, std::string_view value) override {
    (void)worker_.SetConfig(type, value);
  }
  // Sizes before and after; a look-up miss is not logged.
  plugin::PendingLog PendingTableLog() const override {
    return {plugin::PendingLog::Sizes::kBeforeAfter, /*logMiss=*/false};
  }
  rilko::CallResult parserProtocolParams(Plugin& plugin, const std::string& text,
                                         const Config& submitted, const Config& current) override;
  // What the form allows for `settings` (no submitted text: nothing is checked).
  std::vector<form::SettingLimit> SettingLimits(const Config& settings) override;

  // ---- packets ----
  // The alarm packet of `event` with its code part `cid` (ID by the device
  // id rule, Line, Date from RealUTC); logged as "make Msg:<packet>".
  [[nodiscard]] std::string makeAlarmMsg(Plugin& plugin, const types::PluginEventData& event,
                                         const types::CIDEvent& cid);
  [[nodiscard]] static std::string makeHBMsg() { return std::string(HeartbeatPacket()); }
  // The acknowledgement test; logs "ack error :<answer>" when it fails.
  [[nodiscard]] static bool verifyHBAck(std::span<const char> buffer);

  // ---- forwarding ----
  [[nodiscard]] bool isEventFiltered(Plugin& plugin, const types::PluginEventData& event);
  // The Contact ID code of the message data; false (logged) when none.
  [[nodiscard]] bool getEventCID(std::string_view messageData, std::string* code);
  [[nodiscard]] SendOutcome sendMsgAndWaitAck(Plugin& plugin, const types::PluginEventData& event);
  [[nodiscard]] static plugin::SendPlan SendPlanFor(const Config& config);

  // ---- heartbeat ----
  void handleHB(Plugin& plugin, std::stop_token stop);
  // Three attempts; true on an acknowledgement. After three failed attempts
  // ("HB over max retry") the link is reported abnormal.
  bool sendHBWaitACKLimitRetray(Plugin& plugin, int64_t timeoutSeconds, std::stop_token stop = {});

  // ---- two-step and locally stored media ----
  int handleMediaEventUseLocalStroage(Plugin& plugin, types::InterEventData& event);
  // Sends the plain alarm of `working` and records the outcome with `reason`
  // on acknowledgement; true only when acknowledged.
  bool sendMsgAndSetRetInfo(Plugin& plugin, types::InterEventData& event,
                            const types::PluginEventData& working, std::string_view deviceId,
                            std::string_view reason);

  [[nodiscard]] PicVideoHandler& picVideoHandler() { return worker_; }

 private:
  // A decoded payload's working copy with its Contact ID code.
  types::PluginEventData makeWorking(Plugin& plugin, const types::InterEventData& event,
                                     const types::SIAEventData& payload);
  // Status 1 (sendTime now, `code` as eventCode) or 3, with `reason`.
  void reportForwarded(Plugin& plugin, types::InterEventData& event, std::string_view reason,
                       std::string_view code, std::string_view deviceId);
  void reportNotForwarded(Plugin& plugin, types::InterEventData& event, std::string_view reason,
                          std::string_view deviceId);

  int handleFirstStep(Plugin& plugin, types::InterEventData& event,
                      const types::PluginEventData& working, std::string_view deviceId);
  int handleMediaOutcome(Plugin& plugin, types::InterEventData& event, std::string_view deviceId);
  int handleSecondStepFirst(Plugin& plugin, types::InterEventData& event, std::string_view deviceId);
  // Steps shared by a repeated first step and a repeated local "storing"
  // delivery: media forwarding off, the time-out, the first alarm.
  enum class Path { kUpload, kLocalStorage };
  int mediaStillWaiting(Plugin& plugin, types::InterEventData& event,
                        const types::PluginEventData& working, const types::PluginEventData& pending,
                        std::string_view deviceId, Path path);
  // The media task of `key`: reports its final state, or creates it.
  int runMediaTask(Plugin& plugin, types::InterEventData& event, const types::PluginEventData& working,
                   std::string_view deviceId);
  // The plain alarm in place of the media (or "FirstAlarmSent" taken as
  // sent), reported with `reason` once acknowledged.
  int sendAlarmInsteadOfMedia(Plugin& plugin, types::InterEventData& event,
                              const types::PluginEventData& working, std::string_view deviceId,
                              std::string_view reason, Path path);

  PicVideoHandler worker_;
};

}  // namespace manitou
