// Forwarding of one event: entry checks, the filter, the send runs with
// acknowledgement and retransmission, and the report of the outcome.
#include <algorithm>
#include <array>
#include <memory>

#include "common/applog.h"
#include "common/clock.h"
#include "common/local_time.h"
#include "plugin/event_code_handler.h"
#include "plugin/message_data.h"
#include "plugin/event_send_run.h"
#include "plugin/log_records.h"
#include "plugin/notices.h"
#include "plugin/pomerin/pomerin_protocol.h"
#include "plugin/send_loop.h"
#include "types/json.h"

namespace pomerin {
namespace {

std::string KeyOf(const types::InterEventData& event) { return event.Key.value_or(""); }

std::string UrlOf(const types::PluginEventData& event) {
  const auto& info = event.SIAEvent.URLInfo;
  return info ? info->URL.value_or("") : "";
}

}  // namespace

bool PomerinProtocol::isAckVaild(std::span<const char> buffer) {
  // The whole buffer counts, zero bytes included: "ACK" anywhere (also inside
  // an encrypted "*ACK" answer, which is not decrypted) is an acknowledgement.
  std::string_view text(buffer.data(), buffer.size());
  if (text.find("ACK") != std::string_view::npos) return true;
  applog::Error("ack error :{}", ReceivedText(buffer));
  return false;
}

std::string PomerinProtocol::getForwardCode(Plugin& plugin, std::string_view messageData) {
  std::string_view data = messageData.size() == 11 ? messageData.substr(2) : messageData;
  std::string key(data.substr(0, 4));
  std::string code;
  plugin::EventCodeHandler& table = plugin::GetEventCodeHandlerInstance();
  // The reported code follows the frame: SIA DCS only for the "DCS" token,
  // Contact ID for every other value (an empty token builds Contact ID too).
  plugin::CodeLookup found = plugin.currentConfig()->IDToken == "DCS"
                                 ? table.GetEventForDCSCode(key, &code)
                                 : table.GetEventForCIDCode(key, &code);
  if (found != plugin::CodeLookup::kFound) {
    applog::Error("get CID fail, {}", key);
    return "";
  }
  return code;
}

const std::string& PomerinProtocol::ForwardCodeOf(const Config& settings,
                                                  const types::EventCodeData& row) {
  return settings.IDToken == "DCS" ? row.DSCCode : row.CIDCode;
}

bool PomerinProtocol::isEventFiltered(Plugin& plugin, const types::PluginEventData& event) {
  types::EventCodeData row;
  return isEventFiltered(plugin, *plugin.currentConfig(), event, &row);
}

bool PomerinProtocol::isEventFiltered(Plugin& plugin, const Config& settings,
                                      const types::PluginEventData& event,
                                      types::EventCodeData* row) {
  const std::string& messageData = event.SIAEvent.MessageData;
  plugin::MessageDataParts parts;
  if (!plugin::ParseMessageData(messageData, &parts)) return true;
  if (plugin::GetEventCodeHandlerInstance().GetEventCodeDetail(parts.key, row) !=
      plugin::CodeLookup::kFound) {
    applog::Error("GetEventCodeDetail fail, data:{}", messageData);
    return true;
  }
  if (ForwardCodeOf(settings, *row).empty()) {
    applog::Error("null code,{},{}", row->DSCCode, row->CIDCode);
    return true;
  }
  if (plugin.isEventTypeFiltered(row->EventType) || row->Enable != 1) {
    applog::Error("CodeDetail type:{}, enable:{}", row->EventType, row->Enable);
    return true;
  }
  return false;
}

namespace {

// The steps of one pomerin send run over the primary/secondary pair.
class AlarmRun final : public plugin::EventSendRun<PomerinProtocol, Config> {
 public:
  using EventSendRun::EventSendRun;

  // A pass reads one settings record and one table row: the filter takes
  // them, and the forward code and the frame built right after it (the send
  // engine asks Filtered before every Build) come from the same ones.
  bool Filtered() override {
    settings_ = plugin_.currentConfig();
    return protocol_.isEventFiltered(plugin_, *settings_, event_, &row_);
  }
  Built Build(std::string* message, std::string* code) override {
    mediaHeld_ = !UrlOf(event_).empty() && !plugin_.isPicVideoOpen();
    *code = PomerinProtocol::ForwardCodeOf(*settings_, row_);
    BuiltMessage built = protocol_.makeAlarmMsg(plugin_, *settings_, event_);
    switch (built.result) {
      case BuildResult::kBuilt:
        *message = std::move(built.text);
        seqs_.push_back(std::move(built.seq));
        return Built::kBuilt;
      case BuildResult::kBadEventData: return Built::kInvalid;
      // Nothing sensible can be sent without a key; retrying cannot help.
      case BuildResult::kEncryptFailed: return Built::kRefused;
    }
    return Built::kInvalid;
  }
  bool LinkReady() override { return plugin_.MultiTCPClient.GetCurrentConInfo().connected; }
  plugin::LinkExchange Exchange(std::string_view message, std::span<char> buffer,
                                int64_t timeoutSeconds, cmslink::MessageId id) override {
    cmslink::MultiExchange r =
        plugin_.MultiTCPClient.SendAndRecv(message, buffer, static_cast<int>(timeoutSeconds), id);
    return {r.code, r.bytes, r.linkType};
  }
  bool IsAck(std::span<const char> buffer) override {
    if (!PomerinProtocol::isAckVaild(buffer)) return false;
    // A late acknowledgement of another event's frame must not count for
    // this event; one of an earlier frame of this event does (the CMS has the
    // event). An answer that carries no sequence number is taken as it is.
    std::string_view acked = AckSequence(std::string_view(buffer.data(), buffer.size()));
    if (acked.empty() || std::find(seqs_.begin(), seqs_.end(), acked) != seqs_.end()) return true;
    applog::Error("ack of seq {} does not answer seq {}", acked, seqs_.empty() ? "" : seqs_.back());
    return false;
  }
  void AddAbnormal() override { plugin_.addMsgAbnormalCount(); }

  // The media address was held back because media forwarding is off.
  bool mediaHeld() const { return mediaHeld_; }

 private:
  std::shared_ptr<const Config> settings_;  // of this pass
  types::EventCodeData row_;                // of this pass, when not filtered
  bool mediaHeld_ = false;
  std::vector<std::string> seqs_;  // of the frames built for this event, oldest first
};

}  // namespace

plugin::SendPlan PomerinProtocol::SendPlanFor(const Config& config) {
  using applog::Category;
  plugin::SendPlan plan;
  const bool unlimited = config.RetransmissionTimes < 0;
  // A negative limit ("Always") sends until an acknowledgement, a verdict on
  // the event or a stop. Otherwise each link has `limit` counted attempts:
  // only a wrong answer or none counts, never a link that is down.
  plan.budget = unlimited ? plugin::Budget::kUnlimited : plugin::Budget::kPerLink;
  plan.limit = config.RetransmissionTimes;
  plan.mainAndBack = !config.Address.empty() && config.SecondaryEnable && !config.SecondaryAddress.empty();
  plan.timeoutSeconds = config.ResponseTimeout;
  plan.bufferSize = kRecvBufferSize;
  plan.waitForLink = unlimited;
  plan.reactions.noAck = {.abnormal = true, .counted = true, .failLines = false};
  plan.reactions.noAnswer = {.abnormal = true, .pause = plugin::Pause::kShort, .counted = true,
                             .failLines = false};
  plan.reactions.broken = {.abnormal = true};
  plan.reactions.others = {};
  plan.voice.stopped = {Category::kError, "pluging stoped, break looping"};
  plan.voice.linkStopped = {Category::kError, "SendRecvAckWithTimout BUSINESS STOP"};
  // The unlimited form writes this line at error level.
  plan.voice.failAfter = {unlimited ? Category::kError : Category::kSlow,
                          "SendRecvAckWithTimout ret:{}, mock waiting over"};
  plan.voice.exhausted = {Category::kSlow, "SendRecvAckWithTimout max, main:{}, back:{}"};
  return plan;
}

SendOutcome PomerinProtocol::sendMsgAndWaitAck(Plugin& plugin, const types::PluginEventData& event) {
  const plugin::SendPlan plan = SendPlanFor(*plugin.currentConfig());
  plugin::LoopingScope looping(plugin);
  AlarmRun run(*this, plugin, event);
  switch (plugin::RunSendLoop(plan, run)) {
    case plugin::SendResult::kAcked:
      return run.mediaHeld() ? SendOutcome::kAckedWithoutMedia : SendOutcome::kAcked;
    case plugin::SendResult::kFiltered: return SendOutcome::kFiltered;
    case plugin::SendResult::kInvalidData: return SendOutcome::kInvalidData;
    case plugin::SendResult::kMaxRetry: return SendOutcome::kMaxRetry;
    case plugin::SendResult::kStopped: return SendOutcome::kStopped;
    case plugin::SendResult::kRefused: return SendOutcome::kEncryptFailed;
  }
  return SendOutcome::kStopped;
}

void PomerinProtocol::reportHandled(Plugin& plugin, types::InterEventData& event,
                                    std::string_view reason, std::string_view code,
                                    std::string_view account) {
  event.SendTime = common::LocalTimeOf(plugin.clock().NowUnix()).str();
  plugin::SetEventForwardRetAndRealtimeMsg(event, plugin::ForwardResult::kForwarded, reason, code,
                                           account);
}

void PomerinProtocol::reportFailed(types::InterEventData& event, std::string_view reason,
                                   std::string_view code, std::string_view account) {
  plugin::SetEventForwardRetAndRealtimeMsg(event, plugin::ForwardResult::kNotForwarded, reason,
                                           code, account);
}

int PomerinProtocol::sendMsgAndSetRetInfo(Plugin& plugin, types::InterEventData& event,
                                          const types::PluginEventData& working,
                                          std::string_view account, std::string_view code,
                                          std::string_view reason) {
  SendOutcome outcome = sendMsgAndWaitAck(plugin, working);
  const std::string key = KeyOf(event);
  switch (outcome) {
    case SendOutcome::kAcked:
      reportHandled(plugin, event, reason, code, account);
      plugin::WriteEventRecord(applog::Category::kSlow,
                               "pic or video upCloud ok, msg sendLoop OK, Key:", key, working);
      return 1;
    case SendOutcome::kAckedWithoutMedia:
      reportHandled(plugin, event, plugin::ReasonText(plugin::ReasonCode::kVideoNotEnabled), code,
                    account);
      plugin::WriteEventRecord(applog::Category::kSlow,
                               "pic or video not open video, msg sendLoop OK, Key:", key, working);
      return 1;
    case SendOutcome::kFiltered:
      reportFailed(event, "", code, account);
      applog::Error("Event data filtered, Key:{}, data:{}", key, EventSummary(working));
      return 0;
    case SendOutcome::kInvalidData:
      reportFailed(event, plugin::ReasonText(plugin::ReasonCode::kIncorrectEventData), code, account);
      applog::Error("invaild msg filtered, Key:{}, data:{}", key, EventSummary(working));
      return 0;
    case SendOutcome::kMaxRetry:
      reportFailed(event, plugin::ReasonText(plugin::ReasonCode::kMaxRetransmission), code, account);
      applog::Error("Event data max retry, Key:{}, data:{}", key, EventSummary(working));
      return 0;
    case SendOutcome::kEncryptFailed:
      reportFailed(event, plugin::ReasonText(plugin::ReasonCode::kInvalidEncryptionKey), code,
                   account);
      applog::Error("Event data encrypt fail, Key:{}, data:{}", key, EventSummary(working));
      return 0;
    case SendOutcome::kStopped:
      applog::Error("pic or video upCloud ok, msg sendLoop fail, Key:{}, data:{}", key,
                    EventSummary(working));
      return 0;
  }
  return 0;
}

PomerinProtocol::Working PomerinProtocol::makeWorking(Plugin& plugin,
                                                      const types::InterEventData& event,
                                                      types::SIAEventData payload) {
  Working w;
  w.event.SIAEvent = std::move(payload);
  completeWorking(plugin, event, &w);
  return w;
}

void PomerinProtocol::completeWorking(Plugin& plugin, const types::InterEventData& event,
                                      Working* w) {
  w->event.DeviceId = event.DeviceId;
  w->event.InitTime = plugin.clock().NowUnix();
  w->code = getForwardCode(plugin, w->event.SIAEvent.MessageData);
  w->event.EventCode = w->code;
}

int PomerinProtocol::handleEvent(Plugin& plugin, types::InterEventData& event) {
  const std::string key = KeyOf(event);
  if (plugin.getCurrentState() != plugin::PluginState::kWorking) {
    applog::Error("plugin stoped, not handle event:{}", key);
    return 0;
  }
  if (event.LocalStatus.value_or(0) != 0) return handleMediaEventUseLocalStroage(plugin, event);

  const std::string account = AccountFor(event.DeviceId, plugin.cmsDynamicInfo()->AccountID);
  // Views into the record: nothing below changes its content or alarmId.
  const std::string_view content = event.Content ? std::string_view(*event.Content) : "";
  const bool hasAlarmId = event.AlarmId && !event.AlarmId->empty();
  if (!content.empty() && hasAlarmId) return handleSecondStep(plugin, event, account);
  if (content.empty()) {
    if (!hasAlarmId) {
      applog::Error("Event data Unmarshal failed, Key:{}", key);
      reportFailed(event, plugin::ReasonText(plugin::ReasonCode::kIncorrectEventData), "", account);
      return 0;
    }
    return handleSecondStepFirst(plugin, event, account);
  }

  // The payload is decoded straight into the working copy.
  Working w;
  std::string error;
  if (!types::json::Decode(content, &w.event.SIAEvent, &error)) {
    applog::Error("Event data Unmarshal failed, Key:{}, content:{}", key, content);
    reportFailed(event, plugin::ReasonText(plugin::ReasonCode::kIncorrectEventData), "", account);
    return 0;
  }
  completeWorking(plugin, event, &w);
  const types::SIAEventData& s = w.event.SIAEvent;
  const std::string mediaAlarmId = s.URLInfo ? s.URLInfo->AlarmId.value_or("") : "";
  const int64_t step = s.URLInfo ? s.URLInfo->Step.value_or(0) : 0;
  if (s.Format != 0 && !s.MessageData.empty() && mediaAlarmId.empty()) {
    return sendMsgAndSetRetInfo(plugin, event, w.event, account, w.code, "");
  }
  if (s.Format != 0 && !s.MessageData.empty() && step == 1) {
    return handleFirstStep(plugin, event, w, account);
  }
  applog::Error("invaild msg filtered,  Key:{}, data:{}", key, EventSummary(w.event));
  reportFailed(event, plugin::ReasonText(plugin::ReasonCode::kIncorrectEventData), w.code, account);
  plugin.deleteMsg(key);
  return 0;
}

}  // namespace pomerin
