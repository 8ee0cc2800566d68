// Forwarding of one event: the three shapes of an event (media outcome known,
// plain alarm, media step ahead of its alarm), the filter, the send run over
// the link of the mode with acknowledgement and retransmission, the abnormal
// counter with each mode's recovery, and the report of the outcome.

#include "common/applog.h"
#include "common/local_time.h"
#include "plugin/event_code_handler.h"
#include "plugin/event_text.h"
#include "plugin/message_data.h"
#include "plugin/event_send_run.h"
#include "plugin/log_records.h"
#include "plugin/notices.h"
#include "plugin/tavisk/surgard_lines.h"
#include "plugin/tavisk/tavisk_protocol.h"
#include "types/json.h"

namespace tavisk {
namespace {

// An event without a key uses "" for lookups and log lines.
std::string KeyOf(const types::InterEventData& event) { return event.Key.value_or(""); }

const std::string_view kIncorrectData = plugin::ReasonText(plugin::ReasonCode::kIncorrectEventData);

// The steps of one send run; the link is chosen afresh for every attempt.
class AlarmRun final : public plugin::EventSendRun<TaviskProtocol, Config> {
 public:
  using EventSendRun::EventSendRun;

  // The pass builds from the code part and the event-code row its filter
  // read, instead of looking the key up again.
  bool Filtered() override { return protocol_.isEventFiltered(plugin_, event_, &cid_); }
  // The code part comes from cid_, which Filtered wrote earlier in the same pass; this step always
  // reports kBuilt.
  Built Build(std::string* message, std::string* code) override {
    AlarmMessage built = protocol_.makeAlarmMsg(plugin_, event_, cid_);
    *message = std::move(built.line);
    *code = std::move(built.cidCode);
    return Built::kBuilt;
  }
  plugin::LinkExchange Exchange(std::string_view message, std::span<char> buffer,
                                int64_t timeoutSeconds, cmslink::MessageId id) override {
    // The link is chosen from the settings current at this attempt, not from those read when the
    // run began.
    return protocol_.exchangeOnModeLink(plugin_, message, buffer, timeoutSeconds, id);
  }
  bool IsAck(std::span<const char> buffer) override { return TaviskProtocol::isAckVaild(buffer); }
  // Each call only adds to the counter; recovery happens inside addMsgAbnormalCount once the limit
  // is reached.
  void AddAbnormal() override { protocol_.addMsgAbnormalCount(plugin_); }

 private:
  // A default value until the first Filtered call that passes.
  types::CIDEvent cid_;  // what this pass's filter read
};

// The working copy of a decoded payload.
types::PluginEventData MakeWorking(Plugin& plugin, const types::InterEventData& event,
                                   types::SIAEventData payload) {
  types::PluginEventData w;
  // InitTime is the receive time that Shape C uses to age a pending media step.
  w.InitTime = plugin.clock().NowUnix();
  w.SIAEvent = std::move(payload);
  w.DeviceId = event.DeviceId;
  (void)plugin.getEventCID(w.SIAEvent.MessageData, &w.EventCode);
  return w;
}

bool DecodePayload(const std::string& text, types::SIAEventData* payload) {
  std::string error;
  // The decode error text is dropped; callers only see false.
  return types::json::Decode(text, payload, &error);
}

void ReportFailed(types::InterEventData& event, std::string_view reason, std::string_view account) {
  // Marks the event as not forwarded, with an empty event code.
  plugin::SetEventForwardRetAndRealtimeMsg(event, plugin::ForwardResult::kNotForwarded, reason, "",
                                           account);
}

// The event shapes, by which log line a stopped delivery writes.
enum class Shape { kMediaKnown, kPlain };

}  // namespace

bool TaviskProtocol::isEventFiltered(Plugin& plugin, const types::PluginEventData& event) {
  types::CIDEvent cid;
  // For callers that need only the decision; the code parts are read into a local value and then
  // thrown away.
  return isEventFiltered(plugin, event, &cid);
}

bool TaviskProtocol::isEventFiltered(Plugin& plugin, const types::PluginEventData& event,
                                     types::CIDEvent* cid) {
  plugin::MessageDataParts parts;
  // Filtered (true) when the message data does not parse, when its key has no event-code row, when
  // its event type is filtered, or when the row's Enable is not 1. The cid argument is written
  // only when the event passes.
  if (!plugin::ParseMessageData(event.SIAEvent.MessageData, &parts)) return true;
  types::EventCodeData row;
  if (plugin::GetEventCodeHandlerInstance().GetEventCodeDetail(parts.key, &row) !=
      plugin::CodeLookup::kFound) {
    return true;
  }
  if (plugin.isEventTypeFiltered(row.EventType) || row.Enable != 1) return true;
  cid->CIDCode = std::move(row.CIDCode);
  cid->Area = std::move(parts.area);
  cid->Zone = std::move(parts.zone);
  return false;
}

plugin::LinkExchange TaviskProtocol::exchangeOnModeLink(Plugin& plugin, std::string_view message,
                                                        std::span<char> buffer, int64_t timeoutSeconds,
                                                        cmslink::MessageId id) {
  // The shared_ptr keeps this snapshot of the settings alive for the whole exchange, even if new
  // settings are installed meanwhile.
  const std::shared_ptr<const Config> config = plugin.currentConfig();
  // Clamped for the links' int parameter; for example, 5000000000 seconds becomes INT32_MAX.
  const int timeout = timeoutSeconds > INT32_MAX ? INT32_MAX : static_cast<int>(timeoutSeconds);
  switch (SelectLink(*config)) {
    case LinkKind::kSerial: {
      const cmslink::Exchange r = ComClient.SendRecvAckWithTimout(message, buffer, timeout, id);
      // Serial and server exchanges carry no link type, so 0 is reported.
      return {r.code, r.bytes, 0};
    }
    case LinkKind::kServer: {
      const cmslink::Exchange r = TCPServer.SendRecvAckWithTimout(message, buffer, timeout, id);
      return {r.code, r.bytes, 0};
    }
    case LinkKind::kClient: {
      const cmslink::MultiExchange r = plugin.MultiTCPClient.SendAndRecv(message, buffer, timeout, id);
      return {r.code, r.bytes, r.linkType};
    }
    case LinkKind::kNone: break;
  }
  // No link serves this mode: nothing is sent, as with a link that is down.
  applog::Error("unknown type:{}", config->Mode);
  // kNotConnected falls under the plan's notConnected reaction, which neither uses up an attempt
  // nor counts as abnormal.
  return {cmslink::LinkResult::kNotConnected, 0, 0};
}

void TaviskProtocol::addMsgAbnormalCount(Plugin& plugin) {
  // Below the limit the call only counts; recovery of the mode's link starts only when the limit
  // is reached.
  if (!plugin.addMsgAbnormalCountReachedLimit()) return;
  const std::shared_ptr<const Config> config = plugin.currentConfig();
  applog::Slow("NotifyConAbnormal mode:{}, Transforward:{}", config->Mode, config->TransforwardMode);
  switch (SelectLink(*config)) {
    case LinkKind::kSerial: (void)ComClient.NotifyConAbnormal(); return;
    case LinkKind::kServer: (void)TCPServer.NotifyConAbnormal(); return;
    case LinkKind::kClient: {
      const cmslink::CurrentConInfo info = plugin.MultiTCPClient.GetCurrentConInfo();
      applog::Slow("client msg abnormal over max, current online:{}, addr:{}, port:{},type:{}",
                   info.connected, info.address, info.port, info.linkType);
      // A client pair that is already down is not notified again.
      if (info.connected) (void)plugin.MultiTCPClient.NotifyConAbnormal();
      return;
    }
    case LinkKind::kNone: return;
  }
}

plugin::SendPlan TaviskProtocol::SendPlanFor(const Config& config) {
  using applog::Category;
  using plugin::Budget;
  using plugin::Pause;
  using plugin::Reaction;
  plugin::SendPlan plan;
  const int64_t n = config.RetransmissionTimes;
  // For example, RetransmissionTimes -1 gives kUnlimited; 3 in client mode gives kPerLink; 3 in
  // serial or server mode gives kCounted. In every case limit holds the raw value.
  plan.budget = n < 0                                        ? Budget::kUnlimited
                : SelectLink(config) == LinkKind::kClient    ? Budget::kPerLink
                                                             : Budget::kCounted;
  plan.limit = n;
  plan.mainAndBack = isMainAndBackConfiged(config);
  plan.timeoutSeconds = config.ResponseTimeout;
  plan.bufferSize = kAlarmBufferSize;
  // An answer without ACK and silence use up an attempt and count as
  // abnormal; a link that broke under the message counts as abnormal only; a
  // link that is down is neither. Other failures (the read deadline) use up an
  // attempt only in the counted loop.
  plan.reactions.noAck = {.abnormal = true, .counted = true, .failLines = false};
  plan.reactions.noAnswer = {.abnormal = true, .pause = Pause::kShort, .counted = true, .failLines = false};
  plan.reactions.broken = {.abnormal = true};
  plan.reactions.others = {.counted = plan.budget == Budget::kCounted};
  // A default Reaction: a down link is retried without counting.
  plan.reactions.notConnected = Reaction{};
  plan.voice.stopped = {Category::kError, "pluging stoped, break looping"};
  plan.voice.linkStopped = {Category::kError, "SendRecvAckWithTimout BUSINESS STOP"};
  plan.voice.failAfter = {Category::kError, "SendRecvAckWithTimout ret:{}, mock waiting over"};
  return plan;
}

plugin::SendResult TaviskProtocol::sendMsgAndWaitAck(Plugin& plugin, const types::PluginEventData& event) {
  // The plan is fixed from the settings read at the start of the run, and the run holds the
  // looping scope for the whole loop.
  const plugin::SendPlan plan = SendPlanFor(*plugin.currentConfig());
  plugin::LoopingScope looping(plugin);
  AlarmRun run(*this, plugin, event);
  return plugin::RunSendLoop(plan, run);
}

namespace {

// Writes the outcome of a delivery into `event` (and its notice) with the
// log line of `shape`. Returns 1 when acknowledged.
int RecordResult(Plugin& plugin, types::InterEventData& event,
                 const types::PluginEventData& working, plugin::SendResult result,
                 std::string_view account, Shape shape) {
  const std::string key = KeyOf(event);
  // Formatting of the event data is deferred to the failure branches that log it.
  auto data = [&] { return TaviskProtocol::parseEventData(working); };
  switch (result) {
    case plugin::SendResult::kAcked:
      // SendTime is set only on acknowledgement.
      event.SendTime = common::LocalTimeOf(plugin.clock().NowUnix()).str();
      plugin::SetEventForwardRetAndRealtimeMsg(event, plugin::ForwardResult::kForwarded, "",
                                               working.EventCode, account);
      if (shape == Shape::kMediaKnown) {
        plugin::WriteEventRecord(applog::Category::kSlow,
                                 "pic or video upCloud ok, msg sendLoop OK, Key:", key, working);
      }
      return 1;
    case plugin::SendResult::kFiltered:
      ReportFailed(event, "", account);
      applog::Error("Event data filtered, Key:{}, data:{}", key, data());
      return 0;
    case plugin::SendResult::kInvalidData:
    case plugin::SendResult::kRefused:
      // Invalid data and a refused message both report the incorrect-data reason.
      ReportFailed(event, kIncorrectData, account);
      applog::Error("invaild msg filtered, Key:{}, data:{}", key, data());
      return 0;
    case plugin::SendResult::kMaxRetry:
      ReportFailed(event, plugin::ReasonText(plugin::ReasonCode::kMaxRetransmission), account);
      applog::Error("Event data filtered, Key:{}, data:{}", key, data());
      return 0;
    case plugin::SendResult::kStopped:
      // A stopped delivery writes a log line only; the event's forward result is not set.
      if (shape == Shape::kMediaKnown) {
        applog::Error("pic or video upCloud ok, msg sendLoop fail, Key:{}, data:{}", key, data());
      } else {
        applog::Error("msg sendLoop fail, Key:{}, data:{}", key, data());
      }
      return 0;
  }
  // Reached only for a result value not listed above.
  return 0;
}

}  // namespace

int TaviskProtocol::handleEvent(Plugin& plugin, types::InterEventData& event) {
  const std::string key = KeyOf(event);
  // A stopped or resting plugin returns 0 without writing a forward result into the event.
  if (plugin.isCurrentStateStopOrRest()) {
    applog::Error("plugin stoped, not handle event:{}", key);
    return 0;
  }
  const std::string account = plugin::AccountFor(event.DeviceId, plugin.cmsDynamicInfo()->AccountID);
  // Neither text is changed while the event is handled.
  static const std::string kAbsent;
  // The static empty string lets both references bind when a field is absent.
  const std::string& content = event.Content ? *event.Content : kAbsent;
  const std::string& alarmId = event.AlarmId ? *event.AlarmId : kAbsent;
  const int64_t localStatus = event.LocalStatus.value_or(0);
  auto undecodable = [&] {
    applog::Error("Event data Unmarshal failed, Key:{}", key);
    ReportFailed(event, kIncorrectData, account);
    return 0;
  };

  if (!content.empty() && !alarmId.empty()) {
    // Shape A: the alarm and the outcome of its media.
    if (localStatus != 0) {
      if (plugin.getMsg(key)) {
        plugin.deleteMsg(key);
      } else {
        applog::Slow("not in map, Key:{}", key);
      }
      applog::Slow("remove in map, Key:{}", key);
      return 0;
    }
    types::SIAEventData payload;
    if (!DecodePayload(content, &payload)) return undecodable();
    const types::PluginEventData working = MakeWorking(plugin, event, std::move(payload));
    types::SIAEventData media;
    if (!DecodePayload(alarmId, &media)) return undecodable();
    // The media part must be step 2, in the same form that Shape C stores while it waits.
    if (!media.URLInfo || media.URLInfo->Step.value_or(0) != 2) {
      applog::Error("Event step2 data invaild, Key:{}", key);
      ReportFailed(event, kIncorrectData, account);
      return 0;
    }
    // Removes the step that Shape C may have stored for this key, so a later step for the same key
    // is not matched to this alarm.
    if (plugin.getMsg(key)) {
      plugin.deleteMsg(key);
    } else {
      applog::Slow("not in map, step err Key:{}", key);
    }
    // No filter check comes first here; the send run's Filtered step applies it, and a filtered
    // result is reported through RecordResult.
    return RecordResult(plugin, event, working, sendMsgAndWaitAck(plugin, working), account,
                        Shape::kMediaKnown);
  }

  if (!content.empty()) {
    // Shape B: a plain alarm.
    types::SIAEventData payload;
    if (!DecodePayload(content, &payload)) return undecodable();
    const types::PluginEventData working = MakeWorking(plugin, event, std::move(payload));
    // Checked before the run so a filtered plain alarm is reported without a send; the run checks
    // it again in each pass.
    if (isEventFiltered(plugin, working)) {
      applog::Error("Event data filtered, Key:{}, data:{}", key, parseEventData(working));
      ReportFailed(event, "", account);
      return 0;
    }
    // Only a nonzero format with message data is sent; anything else is reported as incorrect
    // data.
    if (working.SIAEvent.Format != 0 && !working.SIAEvent.MessageData.empty()) {
      return RecordResult(plugin, event, working, sendMsgAndWaitAck(plugin, working), account,
                          Shape::kPlain);
    }
    applog::Error("invaild msg filtered,  Key:{}, data:{}", key, parseEventData(working));
    ReportFailed(event, kIncorrectData, account);
    return 0;
  }

  // Shape C: the media step arrived before its alarm.
  if (alarmId.empty()) return undecodable();
  // A nonzero status with only a media step is dropped silently.
  if (localStatus != 0) return 0;
  types::SIAEventData media;
  if (!DecodePayload(alarmId, &media)) return undecodable();
  const types::PluginEventData working = MakeWorking(plugin, event, std::move(media));
  if (std::optional<types::PluginEventData> pending = plugin.getMsg(key)) {
    const int64_t now = plugin.clock().NowUnix();
    // For example, with InitTime 1000 the entry is stale once now reaches 1000 + kMaxAgeSeconds;
    // the new step is then reported as incorrect data.
    if (now - pending->InitTime >= plugin::PendingEvents::kMaxAgeSeconds) {
      // The entry stays; only a Start clears stale entries.
      applog::Slow("picvideo stp2 wait step1 timout, curTime:{}, initTime:{}", now, pending->InitTime);
      ReportFailed(event, kIncorrectData, account);
      return 0;
    }
    // A repeated step within the window keeps the first stored copy and is accepted without a new
    // entry.
    return 1;
  }
  // Stored under the event key until the matching alarm arrives as Shape A, which removes it.
  plugin.insertMsg(key, working);
  applog::Slow("insertMsg picvideo Msg stp2, Key:{}, data:{}", key, parseEventData(working));
  return 1;
}

}  // namespace tavisk
