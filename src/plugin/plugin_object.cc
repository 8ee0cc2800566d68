/*
 * Implements the plugin object that every plugin registers, plus the default link handling of its
 * Protocol. Each remote call enters through the table built by Methods(), which turns any
 * exception into an error reply. Start and Stop are serialized by startStopMutex_. Start brings up
 * the links, sets the working state and then launches the heartbeat thread. Stop reverses this: it
 * sets the stopping state, ends the heartbeat, stops the links and waits for the send loops. The
 * settings are immutable shared records kept under CacheMutex: each change installs a new record
 * and fires changes_, which wakes waitWhileUnchanged so waiting loops re-check. Explicit
 * instantiations at the end cover the three protocol settings types.
 */
#include "plugin/plugin_object.h"

#include <climits>
#include <exception>

#include "common/applog.h"
#include "common/encoding.h"
#include "plugin/config_intake.h"
#include "plugin/event_code_handler.h"
#include "plugin/message_data.h"
#include "types/json.h"
#include "types/reply_records.h"

namespace plugin {

namespace {

// Link ports are ints; a setting outside that range can only be invalid.
int ToLinkPort(int64_t port) {
  // Only the int range is checked, not whether the value is a usable port: 70000 passes through
  // unchanged, while 5000000000 becomes -1.
  return port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port);
}

}  // namespace

// ---------------------------------------------------------------------------
// Protocol defaults

template <typename ConfigT>
void Protocol<ConfigT>::StartLinks(Plugin& plugin) {
  // A failed connect is only logged; Start still goes on to the working state and the heartbeat.
  if (!plugin.MultiTCPClient.Start()) applog::Error("plugin Start, Client connect fail");
}

template <typename ConfigT>
std::string Protocol<ConfigT>::StopLinks(Plugin& plugin) {
  std::string reply;
  // A failure is returned as Stop's reply text, not as its error, so the remote call still counts
  // as answered.
  if (!plugin.MultiTCPClient.Stop()) {
    reply = "plugin Stop fail";
    applog::Error("plugin Stop fail");
  }
  // Logged whether or not the client stopped cleanly.
  applog::Slow("plugin wait client over");
  return reply;
}

template <typename ConfigT>
types::StatusData Protocol<ConfigT>::GetConStateInfo(Plugin& plugin) {
  const cmslink::CurrentConInfo info = plugin.MultiTCPClient.GetCurrentConInfo();
  types::StatusData status;
  // Status 2 means the current link is connected and 1 means it is not; both details name the
  // address and port the client currently targets.
  if (info.connected) {
    status.Status = 2;
    status.Detail = fmt::format("Connection to {}:{} succeeded", info.address, info.port);
  } else {
    status.Status = 1;
    status.Detail = fmt::format("Connection to {}:{} failed.Please check Address and Port.",
                                info.address, info.port);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Construction

template <typename ConfigT>
PluginObject<ConfigT>::PluginObject(std::unique_ptr<Protocol<ConfigT>> protocol, common::Clock& clock)
    : clock_(clock), protocol_(std::move(protocol)), MultiTCPClient(clock),
      PicVideoMsgMap(MsgMutex, clock, protocol_->PendingTableLog()) {}

// Setting the stopping state first makes any heartbeat wait inside waitWhileUnchanged return
// kStopped, so the thread can be ended and joined below.
template <typename ConfigT>
PluginObject<ConfigT>::~PluginObject() {
  setCurrentState(PluginState::kStopping);
  // hbTaskMutex_ is held so the join does not race with startHeartBeat assigning hbTask_.
  std::lock_guard<std::mutex> lock(hbTaskMutex_);
  common::StopAndJoin(hbTask_);
}

template <typename ConfigT>
bool PluginObject<ConfigT>::Init() {
  {
    // The fresh default record replaces the current one under the write lock; the abnormal counter
    // restarts at 0.
    std::unique_lock<std::shared_mutex> lock(CacheMutex);
    auto initial = std::make_shared<ConfigT>();
    types::InitProtocolConfig(initial.get());
    CurrentCmsDynamicCfg = std::move(initial);
    msgAbnormalCount = 0;
  }
  // Fired after the lock is released, so waiters wake to the new defaults; the protocol's Init
  // then runs with those defaults in place.
  changes_.Notify();
  protocol_->Init(*this);
  return true;
}

template <typename ConfigT>
std::map<std::string, rilko::Method> PluginObject<ConfigT>::Methods() {
  using Handler = rilko::CallResult (PluginObject::*)(const std::string&);
  using rilko::MethodKind;
  // Inline methods only read settings and states under locks that nobody
  // holds across I/O or a sleep; the others wait for links, receivers, the
  // heartbeat task or the send loops.
  struct Row {
    const char* name;
    Handler handler;
    MethodKind kind;
  };
  const Row table[] = {
      {"GetProtocol", &PluginObject::GetProtocol, MethodKind::kInline},
      {"KeepAlive", &PluginObject::KeepAlive, MethodKind::kInline},
      {"Start", &PluginObject::Start, MethodKind::kBlocking},
      {"Stop", &PluginObject::Stop, MethodKind::kBlocking},
      {"Config", &PluginObject::Config, MethodKind::kBlocking},
      {"GetProtocolParams", &PluginObject::GetProtocolParams, MethodKind::kInline},
      {"ParseNewProtocolCfgFromOldCfg", &PluginObject::ParseNewProtocolCfgFromOldCfg, MethodKind::kInline},
      {"NeedRestartForParams", &PluginObject::NeedRestartForParams, MethodKind::kInline},
      {"VerifyProtocolParams", &PluginObject::VerifyProtocolParams, MethodKind::kInline},
      {"Notify", &PluginObject::Notify, MethodKind::kBlocking},
      {"GetState", &PluginObject::GetState, MethodKind::kInline},
      {"SetEventCodeInfo", &PluginObject::SetEventCodeInfo, MethodKind::kInline},
      {"GetConStateInfo", &PluginObject::GetConStateInfo, MethodKind::kInline},
  };
  std::map<std::string, rilko::Method> methods;
  for (const Row& row : table) {
    std::string method = row.name;
    Handler handler = row.handler;
    // Each lambda captures the handler and the name by value, so the map entries stay valid after
    // the loop; they capture this, so the object must outlive the registered methods.
    methods[method] = rilko::Method(
        [this, handler, method](const std::string& argument) -> rilko::CallResult {
          // Nothing escapes a remote call: a failure becomes the call's error.
          try {
            return (this->*handler)(argument);
          } catch (const std::exception& e) {
            applog::Error("{} failed:{}", method, e.what());
            // For example, an exception inside Config replies with empty output and the error text
            // "Config failed".
            return {"", std::string(method) + " failed"};
          } catch (...) {
            applog::Error("{} failed: unknown failure", method);
            return {"", std::string(method) + " failed"};
          }
        },
        row.kind);
  }
  return methods;
}

// ---------------------------------------------------------------------------
// Simple remote methods

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::GetProtocol(const std::string&) {
  types::GetProtocolRsp rsp;
  rsp.Version = std::string(protocol_->Version());
  rsp.Type = std::string(protocol_->Type());
  // The fixed-signature Encode is used here, so no encode error is checked.
  std::string out = types::json::Encode(rsp);
  applog::Slow("GetProtocol out:{}", out);
  return {out, ""};
}

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::KeepAlive(const std::string&) {
  // An empty result means empty output and an empty error.
  return {};
}

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::GetState(const std::string&) {
  // The stopping state also reports as not running.
  return {getCurrentState() == PluginState::kWorking ? "running" : "not runnig", ""};
}

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::SetEventCodeInfo(const std::string& argument) {
  if (protocol_->LogsEventCodeArgument()) applog::Slow("{}", argument);
  // Any rejection by the event code handler becomes the generic kErrUnmarshal error.
  if (!GetEventCodeHandlerInstance().SetEventCodeInfo(argument)) {
    return {"", std::string(kErrUnmarshal)};
  }
  return {};
}

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::GetConStateInfo(const std::string&) {
  const types::StatusData status = protocol_->GetConStateInfo(*this);
  std::string out;
  std::string error;
  // Unlike the other methods, an encode failure here returns the encoder's own error text rather
  // than a fixed constant.
  if (!types::json::Encode(status, &out, &error)) {
    applog::Error("Marshal err:{}", error);
    return {"", error};
  }
  return {out, ""};
}

// ---------------------------------------------------------------------------
// Start and Stop

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::Start(const std::string&) {
  applog::Slow("plugin Start!");
  // try_to_lock means a Start never waits behind a running Start or Stop; it returns an empty
  // result at once.
  std::unique_lock<std::mutex> lifecycle(startStopMutex_, std::try_to_lock);
  // Another Start or a Stop in progress counts as not stopped.
  if (!lifecycle.owns_lock() || getCurrentState() != PluginState::kStopped) {
    applog::Slow("plugin already working");
    return {};
  }
  // The order matters. The links start first, and stale pending entries are cleared. The state
  // must be kWorking before startHeartBeat, which refuses any other state.
  protocol_->StartLinks(*this);
  if (protocol_->ClearsStalePendingOnStart()) clearInvaildMsg();
  setCurrentState(PluginState::kWorking);
  startHeartBeat();
  protocol_->OnStarted(*this);
  applog::Slow("plugin Start ok!");
  return {};
}

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::Stop(const std::string&) {
  applog::Slow("plugin Stop!");
  // Unlike Start, Stop blocks on the lifecycle mutex, so a Stop that arrives during a Start waits
  // for it and then stops.
  std::lock_guard<std::mutex> lifecycle(startStopMutex_);
  if (getCurrentState() == PluginState::kStopped) {
    applog::Slow("plugin already stoped");
    return {};
  }
  // The stopping state comes first, so the heartbeat and the send loops see
  // isCurrentStateStopOrRest and leave.
  setCurrentState(PluginState::kStopping);
  {
    std::lock_guard<std::mutex> lock(hbTaskMutex_);
    // Only the stop request is made under hbTaskMutex_; the lock is released before the possibly
    // long WG.Wait.
    common::RequestStop(hbTask_);
  }
  // Returns once the heartbeat thread has called WG.Done, meaning the protocol's HeartbeatTask has
  // returned.
  WG.Wait();
  {
    std::lock_guard<std::mutex> lock(hbTaskMutex_);
    if (hbTask_.joinable()) hbTask_.join();
  }
  applog::Slow("plugin wait HB over");
  // The links stop only after the heartbeat has ended; their failure text becomes Stop's reply.
  std::string reply = protocol_->StopLinks(*this);
  protocol_->OnStopped(*this);
  // Send loops notice the stopping state within a second; wait them out.
  do {
    clock_.SleepFor(std::chrono::seconds(1));
  } while (isLooping());
  applog::Slow("plugin wait looping over");
  // kStopped is set only at the very end, so a Start arriving earlier still finds a state other
  // than kStopped and does nothing.
  setCurrentState(PluginState::kStopped);
  applog::Slow("plugin Stop ok!");
  return {reply, ""};
}

template <typename ConfigT>
void PluginObject<ConfigT>::startHeartBeat() {
  const PluginState state = getCurrentState();
  if (state != PluginState::kWorking) {
    applog::Error("plugin cannot start HB,state:{}", static_cast<int>(state));
    return;
  }
  // WG is incremented before the thread exists, so a following Stop's Wait cannot miss it.
  WG.Add(1);
  std::lock_guard<std::mutex> lock(hbTaskMutex_);
  // If hbTask_ still held a joinable thread, jthread move-assignment would request its stop and
  // join it before taking the new one.
  hbTask_ = std::jthread([this](std::stop_token stop) {
    try {
      protocol_->HeartbeatTask(*this, stop);
    } catch (const std::exception& e) {
      applog::Error("heartbeat task failed:{}", e.what());
    } catch (...) {
      applog::Error("heartbeat task failed: unknown failure");
    }
    // Done runs after both catch blocks, so the count drops even when the task throws.
    WG.Done();
  });
}

// ---------------------------------------------------------------------------
// Notify

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::Notify(const std::string& argument) {
  // An engaged empty list is written back as [], an absent one (null) as null.
  std::optional<std::vector<std::optional<types::InterEventData>>> events;
  std::string error;
  // An argument that is not a JSON list, or is not null, fails here.
  if (!types::json::Decode(argument, &events, &error)) {
    applog::Error("Unmarshal EventList err:{}", error);
    return {"", std::string(kErrUnmarshalEventList)};
  }
  if (events) {
    for (std::optional<types::InterEventData>& event : *events) {
      // handleEvent may fill fields of each event in place; those changes are what the re-encoding
      // below sends back.
      if (event) protocol_->handleEvent(*this, *event);  // a null element stays null
    }
  }
  // The reply is the argument with a few fields filled in: room for that
  // up front saves copying a growing text.
  std::string out;
  // Sizing example: a 4000-byte argument reserves 4000 + 1000 + 64 = 5064 bytes.
  out.reserve(argument.size() + argument.size() / 4 + 64);
  if (!types::json::Encode(events, &out, &error)) {
    applog::Error("Marshal EventList err:{}", error);
    return {"", std::string(kErrMarshalEventList)};
  }
  return {std::move(out), ""};
}

// ---------------------------------------------------------------------------
// Configuration

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::Config(const std::string& argument) {
  // The settings may carry an encryption key: it is blanked before logging.
  applog::Slow("Config in:{}", common::Base64Encode(RedactConfigArgument(argument)));
  types::ConfigReq request;
  std::string error;
  if (!types::json::Decode(argument, &request, &error)) {
    applog::Error("Unmarshal Config err:{}", error);
    return {"", std::string(kErrUnmarshalConfig)};
  }
  // Only two ConfigType values are accepted; any other falls through to kErrUnknownType.
  if (request.ConfigType == "transConfig") {
    types::TransConfig rules;
    if (!types::json::Decode(request.Value, &rules, &error)) {
      applog::Error("Unmarshal TransConfig err:{}", error);
      return {"", std::string(kErrUnmarshalTransConfig)};
    }
    {
      std::unique_lock<std::shared_mutex> lock(CacheMutex);
      // The whole forwarding-rule record is replaced. changes_ is not fired here, so
      // waitWhileUnchanged does not wake for a rule change.
      TransInfo = rules;
    }
    protocol_->OnTransConfig(*this, request.ConfigType, request.Value);
    return {};
  }
  if (request.ConfigType == "cmsDynamicConfig") {
    types::CmsDynamicConfig cms;
    if (!types::json::Decode(request.Value, &cms, &error)) {
      applog::Error("Unmarshal CmsDynamicConfig err:{}", error);
      return {"", std::string(kErrUnmarshalCmsDynamicConfig)};
    }
    std::string settingsText;
    // On failure CmsDynamaicInfo has already been replaced, but the settings and the links are
    // left as they were.
    if (!updateCurrentConfig(cms, &settingsText)) return {"", std::string(kErrUpdateCmsDynamicConfig)};
    // The links take their part after the settings lock is released.
    const ConfigT current = getCurrentConfig();
    // Settings the plugin does not know, or that its form would not allow,
    // are named once; they are taken as they are.
    const std::vector<std::string_view> keys = SettingKeys<ConfigT>();
    LogSettingsFeedback(settingsText, keys, protocol_->SettingLimits(current));
    cmslink::TCPMultiClientConfig linkConfig;
    // ConnectionType goes through ToLinkPort as well, so it gets the same int-range check as the
    // ports.
    linkConfig.FirstAddress = current.Address;
    linkConfig.FirstPort = ToLinkPort(current.Port);
    linkConfig.SecondEnable = current.SecondaryEnable;
    linkConfig.SecondAddress = current.SecondaryAddress;
    linkConfig.SecondPort = ToLinkPort(current.SecondaryPort);
    linkConfig.ConnectionType = ToLinkPort(current.ConnectionType);
    // The TCP pair receives its configuration before the protocol's own ConfigureLinks and
    // OnCmsDynamicConfig run.
    MultiTCPClient.SetConfig(linkConfig);
    protocol_->ConfigureLinks(*this, current);
    protocol_->OnCmsDynamicConfig(*this, request.ConfigType, request.Value);
    return {};
  }
  applog::Error("unknown type:{}", request.ConfigType);
  return {"", std::string(kErrUnknownType)};
}

template <typename ConfigT>
bool PluginObject<ConfigT>::updateCurrentConfig(const types::CmsDynamicConfig& config,
                                                std::string* decodedText) {
  // The info record, the decode and the merge all happen under one write lock, so readers never
  // see a half-applied change.
  std::unique_lock<std::shared_mutex> lock(CacheMutex);
  // Kept even when the settings below do not decode.
  CmsDynamaicInfo = std::make_shared<const types::CmsDynamicConfig>(config);
  std::string text;
  if (!common::Base64Decode(config.PluginConfigValue, &text)) {
    applog::Error("decodeString err:{}", "illegal base64 data");
    return false;
  }
  ConfigT decoded{};
  std::string error;
  if (!types::json::Decode(text, &decoded, &error)) {
    applog::Error("unmarshal ProtocolConfig err:{}", error);
    return false;
  }
  // The merge starts from a copy of the current record and MergeQuotedKeys fills it from the
  // decoded one. The old record is never modified, so holders of currentConfig keep a consistent
  // record.
  auto merged = std::make_shared<ConfigT>(*CurrentCmsDynamicCfg);
  MergeQuotedKeys(text, decoded, merged.get());
  CurrentCmsDynamicCfg = std::move(merged);
  lock.unlock();
  // Notified after unlocking; waiters then re-check against the new record.
  changes_.Notify();
  // The text is handed out only on success.
  if (decodedText != nullptr) *decodedText = std::move(text);
  return true;
}

namespace {

// Base64 text -> JSON text -> fresh settings record, with the records and
// error texts of GetProtocolParams and VerifyProtocolParams.
template <typename ConfigT>
bool DecodeSubmitted(const std::string& argument, std::string* text, ConfigT* submitted,
                     std::string* callError) {
  // A base64 failure maps to kErrDecodeString and a JSON failure to kErrUnmarshalProtocolConfig;
  // `text` may be partly written on failure.
  if (!common::Base64Decode(argument, text)) {
    applog::Error("decodeString err:{}", "illegal base64 data");
    *callError = std::string(kErrDecodeString);
    return false;
  }
  std::string error;
  if (!types::json::Decode(*text, submitted, &error)) {
    applog::Error("unmarshal ProtocolConfig err:{}", error);
    *callError = std::string(kErrUnmarshalProtocolConfig);
    return false;
  }
  return true;
}

}  // namespace

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::GetProtocolParams(const std::string& argument) {
  std::string text;
  ConfigT submitted{};
  std::string callError;
  if (!DecodeSubmitted(argument, &text, &submitted, &callError)) return {"", callError};
  // The submitted record is decoded fresh and not merged; the protocol receives the raw text, that
  // record and a copy of the current settings.
  return protocol_->parserProtocolParams(*this, text, submitted, getCurrentConfig());
}

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::VerifyProtocolParams(const std::string& argument) {
  std::string text;
  ConfigT submitted{};
  std::string callError;
  if (!DecodeSubmitted(argument, &text, &submitted, &callError)) return {"", callError};
  types::VerifyProtocolParamsRsp rsp;
  // Check failures go into VerifyRet inside a successful reply, not into the call's error.
  rsp.VerifyRet = checkProtocolParams(submitted);
  return {types::json::Encode(rsp), ""};
}

template <typename ConfigT>
int PluginObject<ConfigT>::checkProtocolParams(const ConfigT& submitted) {
  const int shared = CheckSharedProtocolParams(submitted);
  // The protocol's own check runs only when the shared check passes, so the shared code takes
  // precedence.
  if (shared != kVerifyOk) return shared;
  return protocol_->PostCheckProtocolParams(*this, submitted, getCurrentConfig());
}

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::ParseNewProtocolCfgFromOldCfg(const std::string& argument) {
  types::CmsConfig old;
  std::string error;
  if (!types::json::Decode(argument, &old, &error)) {
    applog::Error("Unmarshal CmsConfig err:{}", error);
    return {"", std::string(kErrUnmarshalCmsConfig)};
  }
  const ConfigT converted = ConvertOldConfig<ConfigT>(old);
  std::string out;
  if (!types::json::Encode(converted, &out, &error)) {
    applog::Error("json format fail, err:{}", error);
    return {"", std::string(kErrJsonFormat)};
  }
  return {std::move(out), ""};
}

template <typename ConfigT>
rilko::CallResult PluginObject<ConfigT>::NeedRestartForParams(const std::string&) {
  types::NeedRestartForParamsRsp rsp;
  // Always true, whatever the argument.
  rsp.NeedRestart = true;
  std::string out;
  std::string error;
  if (!types::json::Encode(rsp, &out, &error)) {
    applog::Error("json format fail, err:{}", error);
    return {"", std::string(kErrJsonFormat)};
  }
  return {std::move(out), ""};
}

// ---------------------------------------------------------------------------
// State, settings and loop accessors

template <typename ConfigT>
void PluginObject<ConfigT>::setCurrentState(PluginState state) {
  {
    std::unique_lock<std::shared_mutex> lock(CacheMutex);
    State = state;
  }
  // The state is written before the signal fires, so a waiter woken by changes_ reads the new
  // state.
  changes_.Notify();
}

template <typename ConfigT>
PluginState PluginObject<ConfigT>::getCurrentState() {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  return State;
}

template <typename ConfigT>
bool PluginObject<ConfigT>::isCurrentStateStopOrRest() {
  const PluginState state = getCurrentState();
  return state == PluginState::kStopped || state == PluginState::kStopping;
}

template <typename ConfigT>
ConfigT PluginObject<ConfigT>::getCurrentConfig() {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  // Copies the whole record; per-event paths use currentConfig to avoid this copy.
  return *CurrentCmsDynamicCfg;
}

template <typename ConfigT>
std::shared_ptr<const ConfigT> PluginObject<ConfigT>::currentConfig() {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  return CurrentCmsDynamicCfg;
}

template <typename ConfigT>
std::shared_ptr<const types::CmsDynamicConfig> PluginObject<ConfigT>::cmsDynamicInfo() {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  return CmsDynamaicInfo;
}

template <typename ConfigT>
types::TransConfig PluginObject<ConfigT>::getTransInfo() {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  return TransInfo;
}

template <typename ConfigT>
types::CmsDynamicConfig PluginObject<ConfigT>::getCmsDynamaicInfo() {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  // Safe to dereference because CmsDynamaicInfo starts non-null and is only ever replaced by
  // make_shared results.
  return *CmsDynamaicInfo;
}

template <typename ConfigT>
bool PluginObject<ConfigT>::isPicVideoOpen() {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  return TransInfo.VideoReview;
}

template <typename ConfigT>
void PluginObject<ConfigT>::startLooping() {
  std::unique_lock<std::shared_mutex> lock(CacheMutex);
  // LoopingScope pairs this with stopLooping; Stop polls isLooping once a second until it is
  // false.
  isLoopSending = true;
}

template <typename ConfigT>
void PluginObject<ConfigT>::stopLooping() {
  std::unique_lock<std::shared_mutex> lock(CacheMutex);
  isLoopSending = false;
}

template <typename ConfigT>
bool PluginObject<ConfigT>::isLooping() {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  return isLoopSending;
}

template <typename ConfigT>
bool PluginObject<ConfigT>::waitWhileWorking(std::chrono::milliseconds total, std::stop_token stop) {
  // With no `unchanged` predicate the wait cannot end in kChanged, so true means the full time
  // elapsed while the plugin was working.
  return waitWhileUnchanged(total, std::move(stop), {}) == WaitEnd::kFull;
}

template <typename ConfigT>
typename PluginObject<ConfigT>::WaitEnd PluginObject<ConfigT>::waitWhileUnchanged(
    std::chrono::milliseconds total, std::stop_token stop, const std::function<bool()>& unchanged,
    const std::function<std::stop_token()>& also) {
  const int64_t start = clock_.NowMonotonicMs();
  for (;;) {
    // The tokens first: a change after the looks below fires them.
    const std::stop_token changed = changes_.Token();
    const std::stop_token linkChanged = also ? also() : std::stop_token();
    if (isCurrentStateStopOrRest() || stop.stop_requested()) return WaitEnd::kStopped;
    if (unchanged && !unchanged()) return WaitEnd::kChanged;
    // Example: with total 1000 ms, a settings change at 300 ms wakes the sleep. Once the state and
    // `unchanged()` check out again, left is 700 ms and the loop sleeps again.
    const std::chrono::milliseconds left = total - std::chrono::milliseconds(clock_.NowMonotonicMs() - start);
    if (left <= std::chrono::milliseconds::zero()) return WaitEnd::kFull;
    (void)clock_.SleepFor(left, {stop, changed, linkChanged});
  }
}

template <typename ConfigT>
bool PluginObject<ConfigT>::addMsgAbnormalCountReachedLimit() {
  std::unique_lock<std::shared_mutex> lock(CacheMutex);
  ++msgAbnormalCount;
  const int64_t retransmissions = CurrentCmsDynamicCfg->RetransmissionTimes;
  // With RetransmissionTimes 0 or less the limit is 3, so the third call returns true and resets
  // the count. With 5, the fifth call does.
  const int64_t limit = retransmissions > 0 ? retransmissions : 3;
  if (msgAbnormalCount < limit) return false;
  msgAbnormalCount = 0;
  return true;
}

template <typename ConfigT>
void PluginObject<ConfigT>::addMsgAbnormalCount() {
  if (!addMsgAbnormalCountReachedLimit()) return;
  // The connection is read after the counter lock is released, so CacheMutex is never held around
  // the client.
  const cmslink::CurrentConInfo info = MultiTCPClient.GetCurrentConInfo();
  applog::Slow("client msg abnormal over max, current online:{}, addr:{}, port:{},type:{}",
               info.connected, info.address, info.port, info.linkType);
  if (info.connected) MultiTCPClient.NotifyConAbnormal();
}

template <typename ConfigT>
int64_t PluginObject<ConfigT>::getMsgAbnormalCount() {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  return msgAbnormalCount;
}

// ---------------------------------------------------------------------------
// Event codes

template <typename ConfigT>
bool PluginObject<ConfigT>::getCIDEventInfo(std::string_view messageData, types::CIDEvent* event) {
  MessageDataParts parts;
  if (!ParseMessageData(messageData, &parts)) return false;
  std::string code;
  const CodeLookup found = GetEventCodeHandlerInstance().GetEventForCIDCode(parts.key, &code);
  // Any lookup result other than kFound is logged with the key and ToText of the result.
  if (found != CodeLookup::kFound) {
    applog::Error("get CID fail, {}", fmt::format("{}, {}", parts.key, ToText(found)));
    return false;
  }
  event->CIDCode = std::move(code);
  event->Area = std::move(parts.area);
  event->Zone = std::move(parts.zone);
  return true;
}

template <typename ConfigT>
bool PluginObject<ConfigT>::getEventCID(std::string_view messageData, std::string* code) {
  types::CIDEvent event;
  if (!getCIDEventInfo(messageData, &event)) {
    // The output is cleared on failure so callers never see a stale code.
    code->clear();
    return false;
  }
  *code = std::move(event.CIDCode);
  return true;
}

template <typename ConfigT>
bool PluginObject<ConfigT>::isEventTypeFiltered(int64_t eventType) {
  std::shared_lock<std::shared_mutex> lock(CacheMutex);
  // Classes 0 to 3 follow the Alarm, Fault, ArmingDisArming and Operation rules; a rule that is
  // off filters its class.
  switch (eventType) {
    case 0: return !TransInfo.Alarm;
    case 1: return !TransInfo.Fault;
    case 2: return !TransInfo.ArmingDisArming;
    case 3: return !TransInfo.Operation;
    case 4: return false;  // test events always pass
    default: break;
  }
  // The read lock is released before logging an unknown class.
  lock.unlock();
  applog::Error("unknown event type:{}", eventType);
  return true;
}

// These match the extern template declarations in the header, so every member is compiled once, in
// this file.
template class Protocol<types::ManitouProtocolConfig>;
template class Protocol<types::TaviskProtocolConfig>;
template class Protocol<types::PomerinProtocolConfig>;
template class PluginObject<types::ManitouProtocolConfig>;
template class PluginObject<types::TaviskProtocolConfig>;
template class PluginObject<types::PomerinProtocolConfig>;

}  // namespace plugin
