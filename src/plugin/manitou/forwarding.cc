// Forwarding of one event: the dispatch, the filter, the alarm send run with
// acknowledgement and retransmission, and the report of a plain alarm.

#include "common/applog.h"
#include "common/local_time.h"
#include "plugin/event_send_run.h"
#include "plugin/event_text.h"
#include "plugin/log_records.h"
#include "plugin/manitou/manitou_events.h"
#include "plugin/manitou/manitou_protocol.h"
#include "plugin/notices.h"
#include "types/json.h"

namespace manitou {
namespace {

// An event without a key gives the empty text, which the log records then show in its place.
std::string KeyOf(const types::InterEventData& event) { return event.Key.value_or(""); }

std::string_view Reason(plugin::ReasonCode code) { return plugin::ReasonText(code); }

// The steps of one alarm run over the plugin's link.
class AlarmRun final : public plugin::EventSendRun<ManitouProtocol, Config> {
 public:
  using EventSendRun::EventSendRun;

  // The pass builds from the code part and the event-code row its filter
  // read, instead of looking the key up again.
  bool Filtered() override {
    // The CID code, area and zone go into cid_ only when the event passes. Build reads cid_ and
    // does not look the key up again, so Build depends on this filter having passed earlier in the
    // same pass.
    return MessageFiltered(event_.SIAEvent.MessageData, plugin_.getTransInfo(), &cid_);
  }
  // Building cannot fail here: the code reported is the CID code the filter read, and the packet
  // comes from makeAlarmMsg.
  Built Build(std::string* message, std::string* code) override {
    *code = cid_.CIDCode;
    *message = protocol_.makeAlarmMsg(plugin_, event_, cid_);
    return Built::kBuilt;
  }
  // The link counts as ready when the multi-client's current connection reports itself connected.
  bool LinkReady() override { return plugin_.MultiTCPClient.GetCurrentConInfo().connected; }
  plugin::LinkExchange Exchange(std::string_view message, std::span<char> buffer,
                                int64_t timeoutSeconds, cmslink::MessageId id) override {
    // The time-out is narrowed to int for the client. The result code, byte count and link type
    // are handed back unchanged.
    const cmslink::MultiExchange r =
        plugin_.MultiTCPClient.SendAndRecv(message, buffer, static_cast<int>(timeoutSeconds), id);
    return {r.code, r.bytes, r.linkType};
  }
  // The alarm answer is checked with the heartbeat check, so an answer without "Ack" is also
  // logged there.
  bool IsAck(std::span<const char> buffer) override { return ManitouProtocol::verifyHBAck(buffer); }
  void AddAbnormal() override { plugin_.addMsgAbnormalCount(); }

 private:
  // Default-constructed per run and filled only by a passing Filtered call.
  types::CIDEvent cid_;  // what this pass's filter read
};

}  // namespace

// Any answer that holds "Ack" anywhere counts. Otherwise the answer, minus its trailing NUL bytes,
// is logged as an error.
bool ManitouProtocol::verifyHBAck(std::span<const char> buffer) {
  if (IsManitouAck(buffer)) return true;
  applog::Error("ack error :{}", AnswerLogText(buffer));
  return false;
}

// The packet ID is the account chosen for the device, and the Line is the configured line number.
// The date comes from RealUTC, or from time 0 when RealUTC is absent.
std::string ManitouProtocol::makeAlarmMsg(Plugin& plugin, const types::PluginEventData& event,
                                          const types::CIDEvent& cid) {
  const std::string id = plugin::AccountFor(event.DeviceId, plugin.cmsDynamicInfo()->AccountID);
  std::string packet = AlarmPacket(id, plugin.currentConfig()->LineNum,
                                   SignalOf(cid, PacketDate(event.SIAEvent.RealUTC.value_or(0))));
  plugin::WriteJoined(applog::Category::kSlow, {"make Msg:", packet});
  return packet;
}

// On failure the code is cleared, so a caller never keeps a value from an earlier event.
bool ManitouProtocol::getEventCID(std::string_view messageData, std::string* code) {
  types::CIDEvent cid;
  if (!CidEventInfo(messageData, &cid)) {
    code->clear();
    return false;
  }
  *code = std::move(cid.CIDCode);
  return true;
}

// Uses the same filter as the alarm run but discards the code part it reads.
bool ManitouProtocol::isEventFiltered(Plugin& plugin, const types::PluginEventData& event) {
  return MessageFiltered(event.SIAEvent.MessageData, plugin.getTransInfo());
}

// The plan is built from the settings passed in. For example, RetransmissionTimes -1 ("Always")
// gives an unlimited budget, and 3 gives a per-link budget with limit 3.
plugin::SendPlan ManitouProtocol::SendPlanFor(const Config& config) {
  using applog::Category;
  plugin::SendPlan plan;
  const bool unlimited = config.RetransmissionTimes < 0;
  // Only an answer without "Ack" or no answer at all uses up an attempt; a
  // link that cannot be used never does.
  plan.budget = unlimited ? plugin::Budget::kUnlimited : plugin::Budget::kPerLink;
  plan.limit = config.RetransmissionTimes;
  // Main-and-backup sending needs all three: a primary address, the secondary enabled, and a
  // secondary address.
  plan.mainAndBack =
      !config.Address.empty() && config.SecondaryEnable && !config.SecondaryAddress.empty();
  plan.timeoutSeconds = config.ResponseTimeout;
  plan.bufferSize = kRecvBufferSize;
  plan.waitForLink = true;
  // A missing Ack and a missing answer each mark the message abnormal and use up an attempt, and a
  // missing answer also pauses briefly. A broken link only marks it abnormal, so it uses up no
  // attempt.
  plan.reactions.noAck = {.abnormal = true, .counted = true, .failLines = false};
  plan.reactions.noAnswer = {.abnormal = true, .pause = plugin::Pause::kShort, .counted = true,
                             .failLines = false};
  plan.reactions.broken = {.abnormal = true};
  plan.reactions.others = {};
  plan.voice.stopped = {Category::kError, "pluging stoped, break looping"};
  plan.voice.linkStopped = {Category::kError, "SendRecvAckWithTimout BUSINESS STOP"};
  plan.voice.failAfter = {Category::kError, "SendRecvAckWithTimout ret:{}, mock waiting over"};
  return plan;
}

// The plan is taken from the current settings on every call. The looping scope lives for the whole
// send loop, and a refused send is reported like invalid data.
SendOutcome ManitouProtocol::sendMsgAndWaitAck(Plugin& plugin, const types::PluginEventData& event) {
  const plugin::SendPlan plan = SendPlanFor(*plugin.currentConfig());
  plugin::LoopingScope looping(plugin);
  AlarmRun run(*this, plugin, event);
  switch (plugin::RunSendLoop(plan, run)) {
    case plugin::SendResult::kAcked: return SendOutcome::kAcked;
    case plugin::SendResult::kFiltered: return SendOutcome::kFiltered;
    case plugin::SendResult::kInvalidData:
    case plugin::SendResult::kRefused: return SendOutcome::kInvalidData;
    case plugin::SendResult::kMaxRetry: return SendOutcome::kMaxRetry;
    case plugin::SendResult::kStopped: return SendOutcome::kStopped;
  }
  // Reached only for a result value outside the listed cases.
  return SendOutcome::kStopped;
}

// SendTime is stamped with the plugin clock's local time before the forwarded result is recorded.
// The not-forwarded path leaves SendTime as it was and records an empty code.
void ManitouProtocol::reportForwarded(Plugin& plugin, types::InterEventData& event,
                                      std::string_view reason, std::string_view code,
                                      std::string_view deviceId) {
  event.SendTime = common::LocalTimeOf(plugin.clock().NowUnix()).str();
  plugin::SetEventForwardRetAndRealtimeMsg(event, plugin::ForwardResult::kForwarded, reason, code,
                                           deviceId);
}

void ManitouProtocol::reportNotForwarded(Plugin&, types::InterEventData& event,
                                         std::string_view reason, std::string_view deviceId) {
  plugin::SetEventForwardRetAndRealtimeMsg(event, plugin::ForwardResult::kNotForwarded, reason, "",
                                           deviceId);
}

// EventCode is set only when the message data gives a CID code. Otherwise it stays at its default.
types::PluginEventData ManitouProtocol::makeWorking(Plugin& plugin, const types::InterEventData& event,
                                                    const types::SIAEventData& payload) {
  types::PluginEventData w;
  w.DeviceId = event.DeviceId;
  w.InitTime = plugin.clock().NowUnix();
  w.SIAEvent = payload;
  std::string code;
  if (getEventCID(payload.MessageData, &code)) w.EventCode = std::move(code);
  return w;
}

// Returns 1 only for an acknowledged plain alarm. Every other path returns 0, and the media and
// local-storage cases are handed to their own handlers.
int ManitouProtocol::handleEvent(Plugin& plugin, types::InterEventData& event) {
  const std::string key = KeyOf(event);
  if (plugin.isCurrentStateStopOrRest()) {
    applog::Error("plugin stoped, not handle event:{}", key);
    return 0;
  }
  // A nonzero local status takes precedence over every content check below.
  if (event.LocalStatus.value_or(0) != 0) return handleMediaEventUseLocalStroage(plugin, event);

  const std::string deviceId = plugin::AccountFor(event.DeviceId, plugin.cmsDynamicInfo()->AccountID);
  const std::string_view content = event.Content ? std::string_view(*event.Content) : "";
  const std::string_view alarmId = event.AlarmId ? std::string_view(*event.AlarmId) : "";
  // Content together with an alarm id is a media outcome. An alarm id without content is the early
  // second step.
  if (!content.empty() && !alarmId.empty()) return handleMediaOutcome(plugin, event, deviceId);
  if (content.empty() && !alarmId.empty()) return handleSecondStepFirst(plugin, event, deviceId);
  types::SIAEventData payload;
  std::string error;
  // Empty content without an alarm id is treated the same as content that fails to decode.
  if (content.empty() || !types::json::Decode(content, &payload, &error)) {
    applog::Error("Event data Unmarshal failed, Key:{}", key);
    reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
    return 0;
  }

  const types::PluginEventData w = makeWorking(plugin, event, payload);
  const types::SIAEventData& s = w.SIAEvent;
  // Alarm data needs a nonzero Format and non-empty message data. Only when no media alarm id is
  // present is it sent as a plain alarm.
  const bool alarmData = s.Format != 0 && !s.MessageData.empty();
  if (alarmData && MediaAlarmIdOf(s).empty()) {
    switch (sendMsgAndWaitAck(plugin, w)) {
      case SendOutcome::kAcked:
        reportForwarded(plugin, event, "", w.EventCode, deviceId);
        return 1;
      case SendOutcome::kFiltered:
        applog::Error("Event data filtered, Key:{}, data:{}", key, parseEventData(w));
        reportNotForwarded(plugin, event, "", deviceId);
        return 0;
      case SendOutcome::kInvalidData:
        applog::Error("invaild msg filtered, Key:{}, data:{}", key, parseEventData(w));
        reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
        return 0;
      case SendOutcome::kMaxRetry:
        applog::Error("Event data filtered, Key:{}, data:{}", key, parseEventData(w));
        reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kMaxRetransmission), deviceId);
        return 0;
      // A stopped loop is logged but records no forward result on the event.
      case SendOutcome::kStopped:
        applog::Error("msg sendLoop fail, Key:{}, data:{}", key, parseEventData(w));
        return 0;
    }
    return 0;
  }
  // A media alarm at step 1 goes to first-step handling. Any other step falls through as invalid.
  if (alarmData && StepOf(s) == 1) return handleFirstStep(plugin, event, w, deviceId);
  applog::Error("invaild msg filtered,  Key:{}, data:{}", key, parseEventData(w));
  reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
  // The stored message is deleted only on this final invalid path.
  plugin.deleteMsg(key);
  return 0;
}

}  // namespace manitou
