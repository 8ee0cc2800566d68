#pragma once
// The SIA DC-09 protocol of the plugin object: builds DC-09 frames from events,
// forwards them over the primary/secondary TCP client pair with acknowledgement
// and retransmission, reports every outcome, keeps the link under test with
// NULL heartbeats, and handles alarms whose pictures or video follow in a
// second step or lie in the converter's local storage.
//
// Thread safety: every method may be called from any thread. handleEvent runs
// concurrently for several Notify calls; the only state of its own is the
// message counter (SeqNum), guarded by the plugin object's MsgMutex. Settings
// are read as one copy per operation through the plugin object's getters.

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/event_text.h"
#include "plugin/plugin_object.h"
#include "plugin/pomerin/dc09_frame.h"
#include "plugin/pomerin/pomerin_form.h"
#include "plugin/protocol.h"
#include "plugin/send_loop.h"
#include "types/event_records.h"
#include "types/protocol_config.h"

namespace pomerin {

using Config = types::PomerinProtocolConfig;
using Plugin = plugin::PluginObject<Config>;

// Outcome of one send run. The numbers appear in log lines; never renumber.
enum class SendOutcome : int {
  kAcked = 0,            // a valid acknowledgement arrived
  kAckedWithoutMedia = 1,// acknowledged; the event's media address was not sent
  kFiltered = 2,         // the event is not to be forwarded
  kInvalidData = 3,      // the message could not be built from the event
  kMaxRetry = 5,         // the retransmission limit was reached
  kStopped = 7,          // the plugin stopped working, or the link is stopped
  kEncryptFailed = 8,    // no usable key: nothing can be sent
};

// A built alarm message and how the build went.
struct BuiltMessage {
  std::string text;  // empty unless result is kBuilt
  std::string seq;   // the frame's sequence number when built
  BuildResult result = BuildResult::kBadEventData;
};

// The text the ACK test and the log see: the received part of the buffer.
std::string ReceivedText(std::span<const char> buffer);

// The event summary of the log lines (shared by the plugins).
using plugin::EventSummary;

// True when `uri` points at the converter's local media storage: the storage
// path after position 0, and a scheme separator before it.
bool IsLocalStorageUri(std::string_view uri);
// Rewrites a local-storage address (IsLocalStorageUri) so that its host is
// `localIp` (the address this machine uses towards the receiver), keeping the
// port, path, query and fragment. When the authority has no port the address
// comes back unchanged and `*error` holds the log text.
std::string RewriteLocalMediaUri(std::string_view uri, std::string_view localIp, std::string* error);

// Kept pending while the converter stores the media.
inline constexpr int64_t kMediaTimeoutSeconds = 300;
inline constexpr std::string_view kFirstAlarmSent = "FirstAlarmSent";

class PomerinProtocol final : public plugin::Protocol<Config> {
 public:
  // Size of the receive buffer of alarm and heartbeat exchanges.
  static constexpr size_t kRecvBufferSize = 128;

  std::string_view Type() const override { return "SIA DC-09"; }
  // Attaches makeHBMsg and isAckVaild to the link supervisor (initTCPMulti)
  // and turns its late-answer owing off (answers carry the sequence number).
  void Init(Plugin& plugin) override;
  int handleEvent(Plugin& plugin, types::InterEventData& event) override;
  void HeartbeatTask(Plugin& plugin, std::stop_token stop) override { handleHB(plugin, stop); }
  bool ClearsStalePendingOnStart() const override { return true; }
  bool LogsEventCodeArgument() const override { return true; }
  // The settings form (pomerin_form.h); the key never reaches the log.
  rilko::CallResult parserProtocolParams(Plugin&, const std::string& text, const Config& submitted,
                                         const Config& current) override {
    std::string error;
    std::optional<std::string> form = BuildPomerinForm(text, submitted, current, &error);
    if (!form) return {"", error};
    return {std::move(*form), ""};
  }
  // What the form allows for `settings` (no submitted text: nothing is checked).
  std::vector<form::SettingLimit> SettingLimits(const Config& settings) override {
    return form::SettingLimitsOf(BuildPomerinControls("", settings, settings));
  }

  // ---- frames ----
  // Picks the builder by IDToken and encryption settings.
  [[nodiscard]] BuiltMessage makeAlarmMsg(Plugin& plugin, const types::PluginEventData& event);
  // The same from `settings` (a copy of the current settings taken before).
  [[nodiscard]] BuiltMessage makeAlarmMsg(Plugin& plugin, const Config& settings,
                                          const types::PluginEventData& event);
  [[nodiscard]] BuiltMessage makeUnencryptCIDMsg(Plugin& plugin, const types::PluginEventData& event);
  [[nodiscard]] BuiltMessage makEncryptCIDMsg(Plugin& plugin, const types::PluginEventData& event);
  [[nodiscard]] BuiltMessage makeUnencryptDCSMsg(Plugin& plugin, const types::PluginEventData& event);
  [[nodiscard]] BuiltMessage makEncryptDCSMsg(Plugin& plugin, const types::PluginEventData& event);
  // The NULL heartbeat with the CMS account; cannot fail.
  [[nodiscard]] std::string makeHBMsg(Plugin& plugin);
  // Takes the next message number (0001 first, 0000 after 9999), under MsgMutex.
  [[nodiscard]] std::string getMsgSeqNum(Plugin& plugin);
  [[nodiscard]] static std::string doCRC16(std::string_view text);
  // The event's time stamp: RealUTC, or now (with a slow record) when it is 0.
  [[nodiscard]] std::string formatEventUTCTime(Plugin& plugin, const types::PluginEventData& event);
  // `count` characters drawn uniformly from letters and digits (system CSPRNG).
  [[nodiscard]] static std::string getRandStrbyLen(size_t count);
  // The 16 AES key bytes of `settings`; logs the refusal (never the key).
  [[nodiscard]] static std::pair<std::string, bool> getEncryptKey(const FrameSettings& settings);
  [[nodiscard]] bool getDCSEventInfo(std::string_view messageData, types::DCSEvent* event);
  // The media address for a message's [V...] block (local-storage addresses
  // rewritten to the current link's local IP).
  [[nodiscard]] std::string amendEventUri(Plugin& plugin, std::string_view uri);

  // ---- forwarding ----
  [[nodiscard]] bool isEventFiltered(Plugin& plugin, const types::PluginEventData& event);
  // The same under `settings`; `*row` receives the event's table row when
  // it is found (a send pass builds from the row its filter passed).
  [[nodiscard]] bool isEventFiltered(Plugin& plugin, const Config& settings,
                                     const types::PluginEventData& event, types::EventCodeData* row);
  // The forward code in `row` under `settings`: the DCS code for "DCS", else
  // the CID code (what getForwardCode looks up).
  [[nodiscard]] static const std::string& ForwardCodeOf(const Config& settings,
                                                        const types::EventCodeData& row);
  // The code the event is reported under, from the table the frame uses: DCS
  // code for "DCS", else CID code; empty (logged) when not in the table.
  [[nodiscard]] std::string getForwardCode(Plugin& plugin, std::string_view messageData);
  // True when the buffer holds "ACK" anywhere; logs "ack error :..." otherwise.
  [[nodiscard]] static bool isAckVaild(std::span<const char> buffer);
  [[nodiscard]] SendOutcome sendMsgAndWaitAck(Plugin& plugin, const types::PluginEventData& event);
  // How a send run goes under `config`: per-link budget (or none for
  // "Always"), reactions to each link result, and the run's log lines.
  [[nodiscard]] static plugin::SendPlan SendPlanFor(const Config& config);
  // One send run and its report into `event`. 1 when acknowledged, else 0.
  int sendMsgAndSetRetInfo(Plugin& plugin, types::InterEventData& event,
                           const types::PluginEventData& working, std::string_view account,
                           std::string_view code, std::string_view reason);

  // ---- heartbeat ----
  void handleHB(Plugin& plugin, std::stop_token stop);
  // Sends `message` up to 1 + `retries` times; true on a valid acknowledgement.
  bool sendHBWaitACKLimitRetray(Plugin& plugin, std::string_view message, int retries,
                                int64_t timeoutSeconds, std::stop_token stop = {});

  // ---- media events ----
  int handleMediaEventUseLocalStroage(Plugin& plugin, types::InterEventData& event);

 private:
  struct Working {
    types::PluginEventData event;
    std::string code;
  };
  enum class Flow { kFirstStep, kLocalStorage };

  // Builds from `settings`, the one copy of the settings this message uses.
  [[nodiscard]] BuiltMessage buildAlarm(Plugin& plugin, const types::PluginEventData& event,
                                        const FrameSettings& settings, bool dcs, bool encrypted);
  // Makes the working copy of a decoded payload, with its forward code.
  [[nodiscard]] Working makeWorking(Plugin& plugin, const types::InterEventData& event,
                                    types::SIAEventData payload);
  // The rest of a working copy whose payload is in place: device, time and
  // forward code.
  void completeWorking(Plugin& plugin, const types::InterEventData& event, Working* w);
  // Status 1 without a send run (SendTime = now).
  void reportHandled(Plugin& plugin, types::InterEventData& event, std::string_view reason,
                     std::string_view code, std::string_view account);
  void reportFailed(types::InterEventData& event, std::string_view reason, std::string_view code,
                    std::string_view account);
  // Second step (content and alarmId both present).
  int handleSecondStep(Plugin& plugin, types::InterEventData& event, std::string_view account);
  // Second step arriving before the first (alarmId alone).
  int handleSecondStepFirst(Plugin& plugin, types::InterEventData& event, std::string_view account);
  // First step of a media alarm.
  int handleFirstStep(Plugin& plugin, types::InterEventData& event, const Working& working,
                      std::string_view account);
  // A media alarm still waiting (first-step repetitions and local -1 repetitions).
  int mediaStillWaiting(Plugin& plugin, types::InterEventData& event, const Working& working,
                        const types::PluginEventData& pending, std::string_view account, Flow flow);

  // The last message number issued; guarded by the plugin object's MsgMutex.
  int SeqNum = 0;
};

// Copy of a working copy with its media address cleared.
types::PluginEventData WithoutMedia(const types::PluginEventData& event);

}  // namespace pomerin
