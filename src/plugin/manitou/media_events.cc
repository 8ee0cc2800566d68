// Alarms whose picture or video follows in a second step, or lies in the
// converter's local storage: they wait in the pending table until the media
// outcome is known (or 300 seconds have passed), optionally with the alarm
// sent ahead of its media; media to send becomes a task of the media worker,
// whose final state the next delivery reports.
#include "common/applog.h"
#include "plugin/manitou/manitou_events.h"
#include "plugin/manitou/manitou_protocol.h"
#include "plugin/event_text.h"
#include "plugin/notices.h"
#include "types/json.h"

namespace manitou {
namespace {

// The key names both the event's pending entry and its media task, so every handler below looks
// both up by it; a missing key is taken as empty.
std::string KeyOf(const types::InterEventData& event) { return event.Key.value_or(""); }

std::string_view Reason(plugin::ReasonCode code) { return plugin::ReasonText(code); }

// True once mediaStillWaiting has had the alarm acknowledged ahead of its media and written the
// marker into Other; later branches then only report instead of sending again.
bool FirstAlarmSent(const types::InterEventData& event) {
  return event.Other && event.Other->find(kFirstAlarmSent) != std::string::npos;
}

// A copy whose URL is emptied but whose URLInfo is kept, used for the alarm that goes ahead of its
// media or instead of locally stored media.
types::PluginEventData WithoutMedia(const types::PluginEventData& event) {
  types::PluginEventData copy = event;
  if (copy.SIAEvent.URLInfo) copy.SIAEvent.URLInfo->URL = std::string();
  return copy;
}

}  // namespace

// Sends the alarm, waits for its acknowledgement, then reports the event: forwarded with `reason`
// only on an ack, not forwarded when filtered, invalid or out of retries. Returns true only on an
// ack.
bool ManitouProtocol::sendMsgAndSetRetInfo(Plugin& plugin, types::InterEventData& event,
                                           const types::PluginEventData& w,
                                           std::string_view deviceId, std::string_view reason) {
  const std::string key = KeyOf(event);
  switch (sendMsgAndWaitAck(plugin, w)) {
    case SendOutcome::kAcked:
      applog::Slow("picvideo timout msg sendLoop OK, Key:{}, data:{}", key, parseEventData(w));
      reportForwarded(plugin, event, reason, w.EventCode, deviceId);
      return true;
    case SendOutcome::kFiltered:
      applog::Error("Event data filtered, Key:{}, data:{}", key, parseEventData(w));
      reportNotForwarded(plugin, event, "", deviceId);
      return false;
    case SendOutcome::kInvalidData:
      applog::Error("invaild msg filtered, Key:{}, data:{}", key, parseEventData(w));
      reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
      return false;
    case SendOutcome::kMaxRetry:
      applog::Error("Event data max retry, Key:{}, data:{}", key, parseEventData(w));
      reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kMaxRetransmission), deviceId);
      return false;
    // A stopped send reports nothing, so the event gets no outcome here; the caller still drops
    // its pending entry.
    case SendOutcome::kStopped:
      applog::Error("picvideo timout msg sendLoop fail, Key:{}, data:{}", key, parseEventData(w));
      return false;
  }
  return false;
}

// Runs on each delivery while media is awaited and always returns 1. Media forwarding switched
// off, or a wait that has timed out, settles the event and deletes its pending entry; otherwise
// the entry stays, and the alarm may go ahead of its media.
int ManitouProtocol::mediaStillWaiting(Plugin& plugin, types::InterEventData& event,
                                       const types::PluginEventData& w,
                                       const types::PluginEventData& pending,
                                       std::string_view deviceId, Path path) {
  const std::string key = KeyOf(event);
  // Checked before the timeout, so with media off the event settles at once, whatever its age.
  if (!plugin.isPicVideoOpen()) {
    // Media forwarding is off: the alarm goes (or went) without media.
    if (FirstAlarmSent(event)) {
      reportForwarded(plugin, event, Reason(plugin::ReasonCode::kVideoNotEnabled), w.EventCode,
                      deviceId);
      if (path == Path::kUpload) applog::Slow("FirstAlarmAlreadySent, Key:{}", key);
    } else {
      (void)sendMsgAndSetRetInfo(plugin, event, w, deviceId,
                                 Reason(plugin::ReasonCode::kVideoNotEnabled));
    }
    // Also after a stopped send: the next delivery starts a new wait.
    plugin.deleteMsg(key);
    return 1;
  }
  const int64_t now = plugin.clock().NowUnix();
  // The age is measured from the pending entry stored on the event's first delivery; the test is
  // inclusive, so with a 300-second limit and InitTime 1000 the wait ends at 1300.
  if (now - pending.InitTime >= kMediaTimeoutSeconds) {
    applog::Slow("picvideo timout, key:{}, curTime:{}, initTime:{}", key, now, pending.InitTime);
    // An alarm already acknowledged is only reported, not sent again.
    if (FirstAlarmSent(event)) {
      reportForwarded(plugin, event, Reason(plugin::ReasonCode::kEventTimedOut), w.EventCode,
                      deviceId);
      if (path == Path::kUpload) {
        applog::Slow("pic video Data upCloud fail, FirstAlarmAlreadySent, Key:{}, data:{}", key,
                     parseEventData(w));
      } else {
        applog::Slow("pic video Data timeout, FirstAlarmAlreadySent, Key:{}, data:{}", key,
                     parseEventData(w));
      }
    } else {
      (void)sendMsgAndSetRetInfo(plugin, event, w, deviceId,
                                 Reason(plugin::ReasonCode::kEventTimedOut));
    }
    plugin.deleteMsg(key);
    return 1;
  }
  // Only with AlarmForwardImmediately set, and only until an ack: a failed early send sets no
  // marker, so the next delivery tries it again while the media wait goes on.
  if (plugin.getTransInfo().AlarmForwardImmediately && !FirstAlarmSent(event)) {
    applog::Slow("picvideo first alarm send begin, Key:{}, data:{}", key, parseEventData(w));
    const SendOutcome outcome = sendMsgAndWaitAck(plugin, WithoutMedia(w));
    if (outcome == SendOutcome::kAcked) {
      event.Other = std::string(kFirstAlarmSent);
      applog::Slow("picvideo first alarm send ok, Key:{}, data:{}", key, parseEventData(w));
    } else {
      applog::Error("picvideo first alarm send fail, ret:{}, Key:{}, data:{}",
                    static_cast<int>(outcome), key, parseEventData(w));
    }
  }
  return 1;
}

// Step one of a two-step alarm. Its first delivery stores the alarm in the pending table and
// starts the wait; later deliveries, or one that finds a step-two entry already stored, go through
// mediaStillWaiting. A filtered alarm is settled at once.
int ManitouProtocol::handleFirstStep(Plugin& plugin, types::InterEventData& event,
                                     const types::PluginEventData& w, std::string_view deviceId) {
  const std::string key = KeyOf(event);
  if (isEventFiltered(plugin, w)) {
    applog::Error("Event data filtered, Key:{}, data:{}", key, parseEventData(w));
    reportNotForwarded(plugin, event, "", deviceId);
    plugin.deleteMsg(key);
    return 0;
  }
  const std::optional<types::PluginEventData> pending = plugin.getMsg(key);
  if (!pending) {
    plugin.insertMsg(key, w);
    applog::Slow("insertMsg picvideo Msg, Key:{}, data:{}", key, parseEventData(w));
    return 1;
  }
  return mediaStillWaiting(plugin, event, w, *pending, deviceId, Path::kUpload);
}

// Hands media to the worker and reads back what it did. The first call adds a task in kWaiting for
// the worker to pick up; later calls read its state. A final state reports the event and removes
// both task and pending entry; 0 means not forwarded, 1 forwarded or still in progress.
int ManitouProtocol::runMediaTask(Plugin& plugin, types::InterEventData& event,
                                  const types::PluginEventData& w, std::string_view deviceId) {
  const std::string key = KeyOf(event);
  if (!worker_.HasKey(key)) {
    PicVideoTask task;
    task.State = TaskState::kWaiting;
    task.URL = UrlOf(w.SIAEvent);
    task.URLFileType = FileTypeOf(w.SIAEvent);
    task.MessageData = w.SIAEvent.MessageData;
    task.DeviceId = w.DeviceId;
    task.EventName = w.SIAEvent.Description.value_or("");
    worker_.AddTask(key, task);
    applog::Slow("pic or video upCloud ok , add task Key:{}", key);
    return 1;
  }
  const TaskState state = worker_.GetTask(key).State;
  auto finish = [&] {
    worker_.DelTask(key);
    plugin.deleteMsg(key);
  };
  switch (state) {
    // The worker keeps a task in kWaiting while it downloads and sends, so this also covers a send
    // in progress.
    case TaskState::kWaiting:
      return 1;
    case TaskState::kFiltered:
      applog::Slow("task sending FILTER,key:{}", key);
      reportNotForwarded(plugin, event, "", deviceId);
      finish();
      return 0;
    // A task cut off by Stop is kept; the worker's next Start sets it back to kWaiting and sends
    // it again.
    case TaskState::kStopped:
      applog::Slow("task sending TERMINATION,key:{}", key);
      return 1;
    case TaskState::kFailed:
      applog::Slow("task sending FAIL,key:{}", key);
      reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
      finish();
      return 0;
    case TaskState::kSentWithMedia:
      applog::Slow("task sending SUCCEED,key:{}", key);
      reportForwarded(plugin, event, "", w.EventCode, deviceId);
      finish();
      return 1;
    // The media packet was not delivered and the plain alarm went instead, so the event counts as
    // forwarded but carries the incorrect-data reason.
    case TaskState::kSentAsAlarm:
      applog::Slow("task sending SUCCEED pic to alarm,key:{}", key);
      reportForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), w.EventCode,
                      deviceId);
      finish();
      return 1;
    case TaskState::kRetriesExhausted:
      applog::Slow("task sending MAX RETRY,key:{}", key);
      reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kMaxRetransmission), deviceId);
      finish();
      return 0;
  }
  // Reached only with a state value outside the listed ones; task and pending entry are both kept.
  applog::Slow("unknow state:{},key:{}", static_cast<int>(state), key);
  return 1;
}

// Sends the alarm without handing media to the worker and settles the event with `reason`. An
// alarm that already went ahead is only reported. A stopped send returns 0 and keeps the pending
// entry for a later delivery; every other outcome deletes it.
int ManitouProtocol::sendAlarmInsteadOfMedia(Plugin& plugin, types::InterEventData& event,
                                             const types::PluginEventData& w,
                                             std::string_view deviceId, std::string_view reason,
                                             Path path) {
  const std::string key = KeyOf(event);
  if (FirstAlarmSent(event)) {
    reportForwarded(plugin, event, reason, w.EventCode, deviceId);
    applog::Slow("pic video Data upCloud fail, FirstAlarmAlreadySent, Key:{}, data:{}", key,
                 parseEventData(w));
    plugin.deleteMsg(key);
    return 1;
  }
  switch (sendMsgAndWaitAck(plugin, w)) {
    case SendOutcome::kAcked:
      applog::Slow("pic video Data upCloud fail, msg sendLoop OK, Key:{}, data:{}", key,
                   parseEventData(w));
      reportForwarded(plugin, event, reason, w.EventCode, deviceId);
      break;
    case SendOutcome::kFiltered:
      applog::Error("Event data filtered, Key:{}, data:{}", key, parseEventData(w));
      reportNotForwarded(plugin, event, "", deviceId);
      break;
    case SendOutcome::kInvalidData:
      applog::Error("invaild msg filtered, Key:{}, data:{}", key, parseEventData(w));
      reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
      break;
    case SendOutcome::kMaxRetry:
      if (path == Path::kUpload) {
        applog::Error("Event data max retry filtered, Key:{}, data:{}", key, parseEventData(w));
      } else {
        applog::Error("Event data filtered, Key:{}, data:{}", key, parseEventData(w));
      }
      reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kMaxRetransmission), deviceId);
      break;
    case SendOutcome::kStopped:
      applog::Error("pic video Data upCloud fail, msg sendLoop fail, Key:{}, data:{}", key,
                    parseEventData(w));
      return 0;
  }
  plugin.deleteMsg(key);
  // The result is read from the event's Status as the report above left it: 1 only for kForwarded.
  return event.Status == static_cast<int32_t>(plugin::ForwardResult::kForwarded) ? 1 : 0;
}

// Step two of a two-step alarm: Content carries the step-one alarm and AlarmId the step-two media
// outcome, both as JSON. Both must decode, step two must say step 2 and the alarm must pass the
// filter, or the event is settled as not forwarded.
int ManitouProtocol::handleMediaOutcome(Plugin& plugin, types::InterEventData& event,
                                        std::string_view deviceId) {
  const std::string key = KeyOf(event);
  types::SIAEventData first, second;
  std::string error;
  if (!types::json::Decode(event.Content.value_or(""), &first, &error) ||
      !types::json::Decode(event.AlarmId.value_or(""), &second, &error)) {
    applog::Error("Event data Unmarshal failed, Key:{}", key);
    reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
    plugin.deleteMsg(key);
    return 0;
  }
  const types::PluginEventData w1 = makeWorking(plugin, event, first);
  if (StepOf(second) != 2) {
    applog::Error("Event step2 data invaild, Key:{}", key);
    reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
    plugin.deleteMsg(key);
    return 0;
  }
  if (isEventFiltered(plugin, w1)) {
    applog::Error("Event data filtered, Key:{}, data:{}", key, parseEventData(w1));
    reportNotForwarded(plugin, event, "", deviceId);
    plugin.deleteMsg(key);
    return 0;
  }
  const bool videoReview = plugin.isPicVideoOpen();
  // Media goes to the worker only when step two reports URL state 1 and media forwarding is on;
  // the pending entry then stays until the task ends.
  if (UrlStateOf(second) == 1 && videoReview) return runMediaTask(plugin, event, w1, deviceId);
  // With media on, a URL state other than 1 leaves no usable media, hence incorrect data; with
  // media off, the reason is that video is not enabled.
  const plugin::ReasonCode reason =
      videoReview ? plugin::ReasonCode::kIncorrectEventData : plugin::ReasonCode::kVideoNotEnabled;
  return sendAlarmInsteadOfMedia(plugin, event, w1, deviceId, Reason(reason), Path::kUpload);
}

// Step two arrived before step one. Its first delivery stores a pending entry built from step two
// and stamped now, which starts the timeout a later step one is judged against; once that wait
// runs out the event is settled as not forwarded.
int ManitouProtocol::handleSecondStepFirst(Plugin& plugin, types::InterEventData& event,
                                           std::string_view deviceId) {
  const std::string key = KeyOf(event);
  types::SIAEventData second;
  std::string error;
  if (!types::json::Decode(event.AlarmId.value_or(""), &second, &error)) {
    applog::Error("Event data Unmarshal failed, Key:{}", key);
    reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
    plugin.deleteMsg(key);
    return 0;
  }
  const std::optional<types::PluginEventData> pending = plugin.getMsg(key);
  const int64_t now = plugin.clock().NowUnix();
  if (!pending) {
    types::PluginEventData w;
    w.DeviceId = event.DeviceId;
    w.InitTime = now;
    w.SIAEvent = second;
    plugin.insertMsg(key, w);
    applog::Slow("insertMsg picvideo Msg stp2, Key:{}, data:{}", key, parseEventData(w));
    return 1;
  }
  if (now - pending->InitTime >= kMediaTimeoutSeconds) {
    applog::Slow("picvideo stp2 wait step1 timout, curTime:{}, initTime:{}", now, pending->InitTime);
    reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
    plugin.deleteMsg(key);
    return 0;
  }
  // Still within the wait: the entry stays for step one to find.
  return 1;
}

// Alarm whose media lies in the converter's local storage, driven by LocalStatus. A positive
// status is refused with no report or cleanup. -1 keeps the wait going through mediaStillWaiting.
// Any other status ends storing: the pending entry is dropped and the alarm goes with the stored
// media (-6 with media on) or without it.
int ManitouProtocol::handleMediaEventUseLocalStroage(Plugin& plugin, types::InterEventData& event) {
  const std::string key = KeyOf(event);
  const std::string deviceId = plugin::AccountFor(event.DeviceId, plugin.cmsDynamicInfo()->AccountID);
  const int64_t localStatus = event.LocalStatus.value_or(0);
  if (localStatus > 0) {
    applog::Error("invaild event statue");
    return 0;
  }
  const std::string content = event.Content.value_or("");
  types::SIAEventData payload;
  std::string error;

  if (localStatus == -1) {
    // The converter is still storing the media.
    const std::optional<types::PluginEventData> pending = plugin.getMsg(key);
    if (!pending) {
      types::PluginEventData placeholder;
      placeholder.DeviceId = event.DeviceId;
      placeholder.InitTime = plugin.clock().NowUnix();
      plugin.insertMsg(key, placeholder);
      applog::Slow("local picvideo Msg, insertMsg map Key:{}", key);
      return 1;
    }
    if (!types::json::Decode(content, &payload, &error)) {
      // Strictly more than the limit here, where the other timeout checks use at least; content
      // that fails to decode inside the wait just keeps waiting.
      if (plugin.clock().NowUnix() - pending->InitTime > kMediaTimeoutSeconds) {
        applog::Error("LocalStroage Event data Unmarshal failed timeout, Key:{}, content:{}", key,
                      content);
        reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
        plugin.deleteMsg(key);
        return 0;
      }
      return 1;
    }
    const types::PluginEventData w = makeWorking(plugin, event, payload);
    return mediaStillWaiting(plugin, event, w, *pending, deviceId, Path::kLocalStorage);
  }

  // Storing has ended: -6 with the stored media, anything else without.
  if (plugin.getMsg(key)) plugin.deleteMsg(key);
  if (!types::json::Decode(content, &payload, &error)) {
    applog::Error("LocalStroage Event data Unmarshal failed, Key:{}, content:{}", key, content);
    reportNotForwarded(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), deviceId);
    return 0;
  }
  types::PluginEventData w = makeWorking(plugin, event, payload);
  w.LocalStorageEnable = true;
  if (isEventFiltered(plugin, w)) {
    applog::Error("Event data filtered, Key:{}, data:{}", key, parseEventData(w));
    reportNotForwarded(plugin, event, "", deviceId);
    return 0;
  }
  const bool videoReview = plugin.isPicVideoOpen();
  if (localStatus == -6 && videoReview) {
    w.LocalStotageUri = event.VideoUrl;
    // URLInfo may be absent; it is created so the stored video address can be set as its URL,
    // which runMediaTask reads through UrlOf.
    if (!w.SIAEvent.URLInfo) w.SIAEvent.URLInfo.emplace();
    w.SIAEvent.URLInfo->URL = event.VideoUrl;
    return runMediaTask(plugin, event, w, deviceId);
  }
  const plugin::ReasonCode reason =
      videoReview ? plugin::ReasonCode::kIncorrectEventData : plugin::ReasonCode::kVideoNotEnabled;
  // Locally stored media that is not taken is stripped from the alarm before it is sent.
  return sendAlarmInsteadOfMedia(plugin, event, WithoutMedia(w), deviceId, Reason(reason),
                                 Path::kLocalStorage);
}

}  // namespace manitou
