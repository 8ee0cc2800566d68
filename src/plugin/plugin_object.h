#pragma once
// PluginObject: the object each plugin registers with its RPC server as
// "PluginObject". It holds the plugin's state (0 stopped, 1 stopping,
// 2 working), its forwarding rules and settings, the primary/secondary TCP
// client pair, the table of pending two-step events, and answers every remote
// method of the converter: GetProtocol, KeepAlive, Start, Stop, Config,
// GetProtocolParams, ParseNewProtocolCfgFromOldCfg, NeedRestartForParams,
// VerifyProtocolParams, Notify, GetState, SetEventCodeInfo, GetConStateInfo.
// What differs between the plugins comes from its Protocol (protocol.h).
//
// Thread safety: every public method may be called from any thread; remote
// methods run concurrently. CacheMutex guards the state, the settings, the
// forwarding rules, the loop flag and the abnormal counter; every getter takes
// it for one field and releases it before doing anything else, and no method
// holds it while it sends, receives or sleeps. MsgMutex guards the pending
// table (and a plugin's own sequence counter). Start and Stop run one at a
// time (a Start that finds another Start or a Stop in progress does nothing).
//
// Instantiated for types::ManitouProtocolConfig, TaviskProtocolConfig and
// PomerinProtocolConfig.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/change_signal.h"
#include "common/clock.h"
#include "plugin/pending_events.h"
#include "plugin/protocol.h"
#include "link/tcp_multi_client.h"
#include "plugin/wait_group.h"
#include "rpc/server.h"
#include "types/config_records.h"
#include "types/event_records.h"
#include "types/protocol_config.h"

namespace plugin {

// Plugin states. Values are the contract; never renumber.
enum class PluginState : int { kStopped = 0, kStopping = 1, kWorking = 2 };

template <typename ConfigT>
class PluginObject {
  // Declared first so that they outlive the links below, whose tasks may
  // still call into the protocol while they end.
  common::Clock& clock_;
  std::unique_ptr<Protocol<ConfigT>> protocol_;

 public:
  using Settings = ConfigT;

  // `protocol` must not be null. `clock` (every wait of the plugin, its
  // link supervisor and pending ages) must outlive this object.
  explicit PluginObject(std::unique_ptr<Protocol<ConfigT>> protocol,
                        common::Clock& clock = common::SystemClock());
  // Ends a heartbeat thread that still runs (after a missing Stop).
  ~PluginObject();
  PluginObject(const PluginObject&) = delete;
  PluginObject& operator=(const PluginObject&) = delete;

  // Default settings, abnormal counter 0, then the protocol's Init (attaches
  // the heartbeat callbacks to MultiTCPClient). Returns true.
  bool Init();

  // The remote methods by name, for rilko::Register("PluginObject", ...).
  // Start, Stop, Config and Notify are kBlocking (they wait for links, the
  // heartbeat task or the send loops); every other method is kInline.
  [[nodiscard]] std::map<std::string, rilko::Method> Methods();

  // ---- remote methods (argument and reply texts as on the wire) ----
  rilko::CallResult GetProtocol(const std::string& argument);
  rilko::CallResult KeepAlive(const std::string& argument);
  rilko::CallResult Start(const std::string& argument);
  rilko::CallResult Stop(const std::string& argument);
  rilko::CallResult Config(const std::string& argument);
  rilko::CallResult GetProtocolParams(const std::string& argument);
  rilko::CallResult ParseNewProtocolCfgFromOldCfg(const std::string& argument);
  rilko::CallResult NeedRestartForParams(const std::string& argument);
  rilko::CallResult VerifyProtocolParams(const std::string& argument);
  rilko::CallResult Notify(const std::string& argument);
  rilko::CallResult GetState(const std::string& argument);
  rilko::CallResult SetEventCodeInfo(const std::string& argument);
  rilko::CallResult GetConStateInfo(const std::string& argument);

  // ---- state ----
  void setCurrentState(PluginState state);
  [[nodiscard]] PluginState getCurrentState();
  // True when stopped or stopping: loops and the heartbeat leave.
  [[nodiscard]] bool isCurrentStateStopOrRest();

  // ---- settings (copies, each under the read lock) ----
  [[nodiscard]] ConfigT getCurrentConfig();
  [[nodiscard]] types::TransConfig getTransInfo();
  [[nodiscard]] types::CmsDynamicConfig getCmsDynamaicInfo();
  // The same settings without a copy, for the per-event paths: the record
  // in force when called, shared and never changed (a settings change makes
  // a new one), so one step sees one consistent record however long it
  // holds it. Never null.
  [[nodiscard]] std::shared_ptr<const ConfigT> currentConfig();
  [[nodiscard]] std::shared_ptr<const types::CmsDynamicConfig> cmsDynamicInfo();
  // The VideoReview forwarding rule (media forwarding on).
  [[nodiscard]] bool isPicVideoOpen();
  // Applies a cmsDynamicConfig to the current settings (quoted-key merge);
  // false (logged) when pluginConfigValue does not decode. CmsDynamaicInfo is
  // replaced in every case. `decodedText` (optional) receives the settings'
  // JSON text.
  [[nodiscard]] bool updateCurrentConfig(const types::CmsDynamicConfig& config,
                                         std::string* decodedText = nullptr);
  // The settings check of VerifyProtocolParams: 0, 302, 303, 311 or 312.
  [[nodiscard]] int checkProtocolParams(const ConfigT& submitted);

  // ---- send loops ----
  void startLooping();
  void stopLooping();
  [[nodiscard]] bool isLooping();
  // Sleeps `total` while the plugin works: false as soon as it is not working
  // (or `stop` is requested), true when the time passed. One wait, which a
  // change of state ends at once.
  [[nodiscard]] bool waitWhileWorking(std::chrono::milliseconds total, std::stop_token stop = {});
  // How waitWhileUnchanged ended.
  enum class WaitEnd { kFull, kChanged, kStopped };
  // Waits up to `total` while the plugin works and `unchanged()` holds.
  // `unchanged` is asked first and again after every change of the plugin's
  // state or settings and every fire of the token `also()` hands out (a
  // link's change signal; `also` may be empty). The state is looked at first:
  // kStopped wins over kChanged.
  [[nodiscard]] WaitEnd waitWhileUnchanged(std::chrono::milliseconds total, std::stop_token stop,
                                           const std::function<bool()>& unchanged,
                                           const std::function<std::stop_token()>& also = {});

  // ---- abnormal answers ----
  // Adds one abnormal answer. When the count reaches the limit
  // (RetransmissionTimes, or 3 when that is 0 or less) it is reset to 0 and
  // true returned: the caller then takes the link down.
  [[nodiscard]] bool addMsgAbnormalCountReachedLimit();
  // The TCP client form: adds one; at the limit writes the slow record
  // "client msg abnormal over max, current online:..., addr:..., port:...,type:..."
  // and, when the current link is connected, calls MultiTCPClient.NotifyConAbnormal.
  void addMsgAbnormalCount();
  [[nodiscard]] int64_t getMsgAbnormalCount();

  // ---- event codes ----
  // Parses `messageData` and looks its key up for the Contact ID code. False
  // (logged: "invaild message data:..." or "get CID fail, ...") on failure.
  [[nodiscard]] bool getCIDEventInfo(std::string_view messageData, types::CIDEvent* event);
  // The Contact ID code of `messageData`; false (logged, `*code` empty) on failure.
  [[nodiscard]] bool getEventCID(std::string_view messageData, std::string* code);
  // True when events of class `eventType` are not forwarded by the current
  // rules (class 4 always passes; unknown classes are filtered and logged).
  [[nodiscard]] bool isEventTypeFiltered(int64_t eventType);

  // ---- heartbeat ----
  // Starts the protocol's heartbeat thread when working (WG + 1; the thread
  // takes one when it leaves); otherwise the error record
  // "plugin cannot start HB,state:<state>".
  void startHeartBeat();

  // ---- pending two-step events (PicVideoMsgMap) ----
  void insertMsg(const std::string& key, const types::PluginEventData& event) {
    PicVideoMsgMap.insertMsg(key, event);
  }
  [[nodiscard]] std::optional<types::PluginEventData> getMsg(const std::string& key) {
    return PicVideoMsgMap.getMsg(key);
  }
  void deleteMsg(const std::string& key) { PicVideoMsgMap.deleteMsg(key); }
  void clearInvaildMsg() { PicVideoMsgMap.clearInvaildMsg(); }

  [[nodiscard]] common::Clock& clock() { return clock_; }
  [[nodiscard]] Protocol<ConfigT>& protocol() { return *protocol_; }

  // ---- owned parts, each with its own locks ----
  // The primary/secondary TCP client pair.
  cmslink::TCPMultiClient MultiTCPClient;
  // Guards PicVideoMsgMap; plugins also guard their message sequence counter with it.
  std::shared_mutex MsgMutex;
  PendingEvents PicVideoMsgMap;
  // Counts the running heartbeat task.
  WaitGroup WG;

 private:
  // Held for the whole of Start and of Stop.
  std::mutex startStopMutex_;
  // Guards hbTask_.
  std::mutex hbTaskMutex_;
  std::jthread hbTask_;
  // Fires at every change of the state or the settings.
  common::ChangeSignal changes_;

  // Guards the fields below it. The two settings records are replaced, never
  // changed in place (see currentConfig).
  std::shared_mutex CacheMutex;
  PluginState State = PluginState::kStopped;
  types::TransConfig TransInfo;
  std::shared_ptr<const types::CmsDynamicConfig> CmsDynamaicInfo =
      std::make_shared<const types::CmsDynamicConfig>();
  std::shared_ptr<const ConfigT> CurrentCmsDynamicCfg = std::make_shared<const ConfigT>();
  bool isLoopSending = false;
  int64_t msgAbnormalCount = 0;
};

// Sets the plugin's loop flag for the life of one send run; clears it on
// every way out.
template <typename ConfigT>
class LoopingScope {
 public:
  explicit LoopingScope(PluginObject<ConfigT>& plugin) : plugin_(plugin) { plugin_.startLooping(); }
  ~LoopingScope() { plugin_.stopLooping(); }
  LoopingScope(const LoopingScope&) = delete;
  LoopingScope& operator=(const LoopingScope&) = delete;

 private:
  PluginObject<ConfigT>& plugin_;
};

// The remote methods' error texts.
inline constexpr std::string_view kErrUnmarshalConfig = "Unmarshal Config fail";
inline constexpr std::string_view kErrUnmarshalTransConfig = "Unmarshal TransConfig fail";
inline constexpr std::string_view kErrUnmarshalCmsDynamicConfig = "Unmarshal CmsDynamicConfig fail";
inline constexpr std::string_view kErrUpdateCmsDynamicConfig = "update CmsDynamicConfig fail";
inline constexpr std::string_view kErrUnknownType = "unknown type";
inline constexpr std::string_view kErrDecodeString = "decodeString fail";
inline constexpr std::string_view kErrUnmarshalProtocolConfig = "unmarshal ProtocolConfig fail";
inline constexpr std::string_view kErrUnmarshalCmsConfig = "Unmarshal CmsConfig fail";
inline constexpr std::string_view kErrJsonFormat = "json format dynamicCfg fail";
inline constexpr std::string_view kErrUnmarshalEventList = "Unmarshal EventList fail";
inline constexpr std::string_view kErrMarshalEventList = "Marshal EventList fail";
inline constexpr std::string_view kErrUnmarshal = "Unmarshal fail";

extern template class PluginObject<types::ManitouProtocolConfig>;
extern template class PluginObject<types::TaviskProtocolConfig>;
extern template class PluginObject<types::PomerinProtocolConfig>;
extern template class Protocol<types::ManitouProtocolConfig>;
extern template class Protocol<types::TaviskProtocolConfig>;
extern template class Protocol<types::PomerinProtocolConfig>;

}  // namespace plugin
