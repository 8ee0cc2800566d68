#pragma once
// The Sur-Gard protocol of the plugin object: toward the CMS the plugin is a
// Sur-Gard receiver writing its computer-output lines (MLR2 or MLR2000) over
// one of three links chosen by the settings `mode` and `transforwardMode`: the
// primary/secondary TCP client pair, a TCP server the CMS dials into, or a
// serial port. It forwards each event as an alarm line until the CMS answers
// with ACK (0x06), keeps the link under test with heartbeat lines, recovers the
// link after repeated abnormal answers, keeps the server port listening, and
// reports every outcome.
//
// The code is split by concept: messages.cc (lines and answer checks over the
// current settings), forwarding.cc (event dispatch and the send runs),
// heartbeat.cc (heartbeat tasks and link upkeep), this class's .cc (links by
// mode, connection-state texts, port check).
//
// Thread safety: every method may be called from any thread. handleEvent runs
// concurrently for several Notify calls; settings are read as one copy per
// use through the plugin object's getters; the links guard themselves;
// startedLink_ is touched only by Start and Stop, which the plugin object runs
// one at a time.

#include <atomic>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "link/serial_client.h"
#include "link/tcp_server.h"
#include "plugin/plugin_object.h"
#include "plugin/protocol.h"
#include "plugin/send_loop.h"
#include "plugin/tavisk/tavisk_form.h"
#include "types/event_records.h"
#include "types/protocol_config.h"

namespace tavisk {

using Config = types::TaviskProtocolConfig;
using Plugin = plugin::PluginObject<Config>;

// Which link the settings select.
enum class LinkKind : int { kNone = 0, kSerial = 1, kServer = 2, kClient = 3 };
// mode 0 serial; mode 1 with transforwardMode 0 client, otherwise server; any
// other mode none.
LinkKind SelectLink(const Config& settings);

// The heartbeat interval in seconds in force: `interval` when heartbeats are
// on and it is positive, else 0 (no heartbeat).
int64_t getInterval(const Config& settings);
// `address` set, `secondaryEnable` on and `secondaryAddress` set.
bool isMainAndBackConfiged(const Config& settings);

// An alarm line and the Contact ID code it carries.
struct AlarmMessage {
  std::string line;
  std::string cidCode;
};

class TaviskProtocol final : public plugin::Protocol<Config> {
 public:
  // The port check used for server settings; IsPortUsed of the link layer by
  // default (tests replace it).
  using PortCheck = std::function<bool(int port)>;
  explicit TaviskProtocol(PortCheck portUsed = cmslink::IsPortUsed) : portUsed_(std::move(portUsed)) {}

  std::string_view Type() const override { return "Sur-Gard"; }
  // Attaches the heartbeat maker and answer check to the client pair.
  void Init(Plugin& plugin) override { initTCPMulti(plugin); }
  // Shapes A, B and C by `content` and `alarmId` (forwarding.cc). Returns 1
  // when the event was acknowledged or kept pending, else 0.
  int handleEvent(Plugin& plugin, types::InterEventData& event) override;
  // handleServerHB when the settings select the server link, else
  // handleClientHB (heartbeat.cc).
  void HeartbeatTask(Plugin& plugin, std::stop_token stop) override;

  // Starts the link the current settings select; logs a failed start
  // ("plugin ComClient Start fail", "plugin TCPServer Start fail",
  // "plugin TCPClient Start fail") or "unknown type:<mode>".
  void StartLinks(Plugin& plugin) override;
  // Stops the link that Start started (a Config in between does not make
  // Stop turn to a link that never ran). Reply: "" or the failure text;
  // "plugin mode unknown" when Start had no link to start.
  std::string StopLinks(Plugin& plugin) override;
  void ConfigureLinks(Plugin& plugin, const Config& current) override;
  // "after insert, map len:<n>" / "after delete, map len:<n>"; misses logged.
  plugin::PendingLog PendingTableLog() const override {
    return {plugin::PendingLog::Sizes::kAfter, /*logMiss=*/true};
  }
  bool ClearsStalePendingOnStart() const override { return true; }
  // 303 when server settings name a port in use, unless the running server
  // settings already use that port.
  int PostCheckProtocolParams(Plugin& plugin, const Config& submitted, const Config& current) override;
  types::StatusData GetConStateInfo(Plugin& plugin) override;
  // The settings form (tavisk_form.h), with the machine's serial ports.
  rilko::CallResult parserProtocolParams(Plugin&, const std::string& text, const Config& submitted,
                                         const Config& current) override {
    std::string error;
    std::optional<std::string> form = BuildTaviskForm(text, submitted, current, SystemPortLister(), &error);
    if (!form) return {"", error};
    return {std::move(*form), ""};
  }
  // What the form allows for `settings`; the port list is not read, so the
  // serial port is not checked against it.
  std::vector<form::SettingLimit> SettingLimits(const Config& settings) override {
    return form::SettingLimitsOf(BuildTaviskControls("", settings, settings, PortLister()));
  }

  // ---- lines (messages.cc) ----
  // The alarm line of `event` from the current settings and the CMS account;
  // nullopt after "getCIDEventInfo fail from msgdata:<data>" when the message
  // data or its table row is missing. Writes the slow record "AlarmMsg:<line>".
  [[nodiscard]] std::optional<AlarmMessage> makeAlarmMsg(Plugin& plugin, const types::PluginEventData& event);
  // The alarm line of `event` with its code part `cid` (what
  // getCIDEventInfo gives); writes "AlarmMsg:<line>".
  [[nodiscard]] AlarmMessage makeAlarmMsg(Plugin& plugin, const types::PluginEventData& event,
                                          const types::CIDEvent& cid);
  // The heartbeat line of the current compatibility; nullopt after
  // "invaild CompatibilityType:<text>" for an unknown one.
  [[nodiscard]] std::optional<std::string> makeHBMsg(Plugin& plugin);
  // makeHBMsg, or "" when it fails: the client pair's probe message.
  [[nodiscard]] std::string makeHBMsgContent(Plugin& plugin);
  // ACK anywhere in the whole buffer; otherwise "ack error :<bytes>" and false.
  [[nodiscard]] static bool isAckVaild(std::span<const char> buffer);
  // The same rule for the client pair's probes.
  [[nodiscard]] static bool verifyHBAck(std::span<const char> buffer) { return isAckVaild(buffer); }
  // Accepts every answer to a heartbeat; without ACK it writes the slow
  // record "HB ack unkonw :<bytes>". Always true.
  [[nodiscard]] static bool isHBAckVaild(std::span<const char> buffer);
  // The event's one-line log rendering.
  [[nodiscard]] static std::string parseEventData(const types::PluginEventData& event);
  // Attaches verifyHBAck and makeHBMsgContent to MultiTCPClient.
  void initTCPMulti(Plugin& plugin);

  // ---- forwarding (forwarding.cc) ----
  // True when the event is not to be forwarded: message data of the wrong
  // length (logged), no table row, a class the rules switch off, or a
  // disabled row.
  [[nodiscard]] bool isEventFiltered(Plugin& plugin, const types::PluginEventData& event);
  // The same; when the event passes, `*cid` receives its code part with the
  // Contact ID code of the row the filter read (what getCIDEventInfo gives).
  [[nodiscard]] bool isEventFiltered(Plugin& plugin, const types::PluginEventData& event,
                                     types::CIDEvent* cid);
  // One send run of `event` until ACK, verdict, spent budget or stop.
  [[nodiscard]] plugin::SendResult sendMsgAndWaitAck(Plugin& plugin, const types::PluginEventData& event);
  // How a send run goes under `config`: the budget (unlimited for a negative
  // retransmission setting; per link in client mode; counted otherwise), the
  // reactions to each link result and the run's log lines.
  [[nodiscard]] static plugin::SendPlan SendPlanFor(const Config& config);
  // Counts one abnormal exchange; at the limit recovers the link of the
  // current mode (serial: reopen; server: drop the CMS; client: the pair's
  // NotifyConAbnormal while its current link is connected).
  void addMsgAbnormalCount(Plugin& plugin);
  // One exchange of message `id` over the link the current settings select
  // (chosen afresh for every call); `buffer` is the caller's fresh,
  // zero-filled buffer.
  [[nodiscard]] plugin::LinkExchange exchangeOnModeLink(Plugin& plugin, std::string_view message,
                                                        std::span<char> buffer, int64_t timeoutSeconds,
                                                        cmslink::MessageId id);

  // ---- heartbeat (heartbeat.cc) ----
  void handleClientHB(Plugin& plugin, std::stop_token stop);
  void handleServerHB(Plugin& plugin, std::stop_token stop);
  // Client and serial modes: up to 1 + `retries` sends; true when answered.
  bool sendWaitACKLimitRetray(Plugin& plugin, std::string_view line, int retries,
                              int64_t timeoutSeconds, std::stop_token stop = {});
  // Server mode: up to 1 + `retries` sends; 0 when answered, 1 when stopped,
  // else the last link result code.
  int sendHBInSvrMode(Plugin& plugin, std::string_view line, int retries, int64_t timeoutSeconds,
                      std::stop_token stop = {});

  cmslink::TCPServer TCPServer;
  cmslink::SerialClient ComClient;

 private:
  PortCheck portUsed_;
  std::atomic<LinkKind> startedLink_{LinkKind::kNone};
  std::atomic<int64_t> startedMode_{0};
};

}  // namespace tavisk
