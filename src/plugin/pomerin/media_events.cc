// Alarms whose picture or video follows in a second step, or lies in the
// converter's local storage: they wait in the pending table until the media
// outcome is known (or 300 seconds have passed), optionally with a first alarm
// sent at once without media.
#include "common/applog.h"
#include "plugin/notices.h"
#include "plugin/pomerin/pomerin_protocol.h"
#include "types/json.h"

namespace pomerin {
namespace {

// Events without a Key all map to the same empty key, so they share one entry in the pending
// table.
std::string KeyOf(const types::InterEventData& event) { return event.Key.value_or(""); }

bool FirstAlarmSent(const types::InterEventData& event) {
  return event.Other && event.Other->find(kFirstAlarmSent) != std::string::npos;
}

// Short form of plugin::ReasonText, used for every reason passed to the reporting calls below.
std::string_view Reason(plugin::ReasonCode code) { return plugin::ReasonText(code); }

}  // namespace

// Called only when a pending entry already exists for the key, and it returns 1 on every path.
// With picture and video forwarding open, an entry at or past kMediaTimeoutSeconds is closed and
// deleted; a younger one is kept, possibly after a media-less first alarm. With forwarding off,
// the alarm is closed at once: it is reported handled if a first alarm already went out, otherwise
// it is sent, and the entry is deleted either way.
int PomerinProtocol::mediaStillWaiting(Plugin& plugin, types::InterEventData& event,
                                       const Working& w, const types::PluginEventData& pending,
                                       std::string_view account, Flow flow) {
  const std::string key = KeyOf(event);
  if (plugin.isPicVideoOpen()) {
    const int64_t now = plugin.clock().NowUnix();
    // The comparison is >=, so an entry aged exactly the limit times out: with InitTime 1000 and
    // now at 1000 + kMediaTimeoutSeconds, the difference equals the limit.
    if (now - pending.InitTime >= kMediaTimeoutSeconds) {
      applog::Slow("picvideo timout, key:{}, curTime:{}, initTime:{}", key, now, pending.InitTime);
      // A first alarm already went out without media, so no second alarm is sent; the event is
      // only reported handled with the timed-out reason.
      if (FirstAlarmSent(event)) {
        reportHandled(plugin, event, Reason(plugin::ReasonCode::kEventTimedOut), w.code, account);
        plugin.deleteMsg(key);
        if (flow == Flow::kFirstStep) {
          applog::Slow("pic video Data upCloud fail, FirstAlarmAlreadySent, Key:{}, data:{}", key,
                       EventSummary(w.event));
        } else {
          applog::Slow("pic video Data timeout, FirstAlarmAlreadySent, Key:{}, data:{}", key,
                       EventSummary(w.event));
        }
      } else {
        // No alarm has gone out yet, so the alarm is sent now, stripped of its media address, and
        // its result is recorded with the timed-out reason.
        sendMsgAndSetRetInfo(plugin, event, WithoutMedia(w.event), account, w.code,
                             Reason(plugin::ReasonCode::kEventTimedOut));
        plugin.deleteMsg(key);
      }
    } else if (plugin.getTransInfo().AlarmForwardImmediately && !FirstAlarmSent(event)) {
      applog::Slow("picvideo first alarm send begin, Key:{}, data:{}", key, EventSummary(w.event));
      SendOutcome outcome = sendMsgAndWaitAck(plugin, WithoutMedia(w.event));
      if (outcome == SendOutcome::kAcked) {
        // Only an acknowledged send sets the mark; after a failure the mark stays unset, so a
        // later call inside the window tries again, and a timeout sends without media.
        event.Other = std::string(kFirstAlarmSent);
        applog::Slow("picvideo first alarm send ok, Key:{}, data:{}", key, EventSummary(w.event));
      } else {
        applog::Error("picvideo first alarm send fail, ret:{}, Key:{}, data:{}",
                      static_cast<int>(outcome), key, EventSummary(w.event));
      }
    }
    // Returns 1 whether or not anything was sent, and the entry stays in the table.
    return 1;
  }

  // Media forwarding is off: the alarm goes (or went) without media.
  if (FirstAlarmSent(event)) {
    reportHandled(plugin, event, Reason(plugin::ReasonCode::kVideoNotEnabled), w.code, account);
    plugin.deleteMsg(key);
    if (flow == Flow::kFirstStep) applog::Slow("FirstAlarmAlreadySent, Key:{}", key);
  } else {
    // In the first-step flow the media address is removed; in the local-storage flow w.event is
    // sent as it is.
    sendMsgAndSetRetInfo(plugin, event, flow == Flow::kFirstStep ? WithoutMedia(w.event) : w.event,
                         account, w.code, Reason(plugin::ReasonCode::kVideoNotEnabled));
    plugin.deleteMsg(key);
  }
  return 1;
}

// A filtered event is reported failed with an empty reason, its entry is deleted, and the call
// returns 0. The first sighting of a key stores w.event in the pending table and returns 1. Every
// later sighting goes through mediaStillWaiting, which decides on the timeout and the first alarm.
int PomerinProtocol::handleFirstStep(Plugin& plugin, types::InterEventData& event,
                                     const Working& w, std::string_view account) {
  const std::string key = KeyOf(event);
  if (isEventFiltered(plugin, w.event)) {
    applog::Error("Event data filtered, Key:{}, data:{}", key, EventSummary(w.event));
    reportFailed(event, "", w.code, account);
    plugin.deleteMsg(key);
    return 0;
  }
  // getMsg returns a copy, so the mark that mediaStillWaiting writes goes to event.Other and not
  // to the stored entry.
  std::optional<types::PluginEventData> pending = plugin.getMsg(key);
  if (!pending) {
    plugin.insertMsg(key, w.event);
    applog::Slow("insertMsg picvideo Msg, Key:{}, data:{}", key, EventSummary(w.event));
    return 1;
  }
  return mediaStillWaiting(plugin, event, w, *pending, account, Flow::kFirstStep);
}

// Content carries the first-step event as JSON, and AlarmId carries the second step with its URL
// outcome. Either decode failing, or a Step other than 2, reports the event failed and returns 0
// without touching the pending table.
int PomerinProtocol::handleSecondStep(Plugin& plugin, types::InterEventData& event,
                                      std::string_view account) {
  const std::string key = KeyOf(event);
  const std::string content = event.Content.value_or("");
  std::string error;
  types::SIAEventData first;
  if (!types::json::Decode(content, &first, &error)) {
    applog::Error("Event data Unmarshal failed, Key:{}, content:{}", key, content);
    reportFailed(event, Reason(plugin::ReasonCode::kIncorrectEventData), "", account);
    return 0;
  }
  Working w1 = makeWorking(plugin, event, first);
  types::SIAEventData second;
  if (!types::json::Decode(event.AlarmId.value_or(""), &second, &error)) {
    applog::Error("Event data Unmarshal failed, Key:{}", key);
    reportFailed(event, Reason(plugin::ReasonCode::kIncorrectEventData), "", account);
    return 0;
  }
  // An absent URLInfo or Step reads as 0, which fails the step check below; an absent URLState
  // reads as 0 and is treated as a failed upload.
  const int64_t step = second.URLInfo ? second.URLInfo->Step.value_or(0) : 0;
  const int64_t urlState = second.URLInfo ? second.URLInfo->URLState.value_or(0) : 0;
  if (step != 2) {
    applog::Error("Event step2 data invaild, Key:{}", key);
    reportFailed(event, Reason(plugin::ReasonCode::kIncorrectEventData), "", account);
    return 0;
  }
  // The entry is removed before anything is sent, so a later first step for the same key starts a
  // new wait.
  if (plugin.getMsg(key)) {
    plugin.deleteMsg(key);
  } else {
    applog::Slow("not in map, Key:{}", key);
  }
  // Only URLState 1 counts as a finished upload, and the alarm is then sent with its media and an
  // empty reason; for example, 0 or 2 takes the failure path below.
  if (urlState == 1) return sendMsgAndSetRetInfo(plugin, event, w1.event, account, w1.code, "");

  applog::Slow("pic video Data upCloud fail, Key:{}, data:{}", key, EventSummary(w1.event));
  if (FirstAlarmSent(event)) {
    reportHandled(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), w1.code, account);
    applog::Slow("FirstAlarmAlreadySent, Key:{}", key);
    return 1;
  }
  // No first alarm went out yet, so the alarm is sent without media and carries the incorrect-data
  // reason.
  return sendMsgAndSetRetInfo(plugin, event, WithoutMedia(w1.event), account, w1.code,
                              Reason(plugin::ReasonCode::kIncorrectEventData));
}

// Handles a second step that arrives before its first step. If no entry exists, it stores the
// decoded second step stamped with the current time. If an entry exists but has aged past
// kMediaTimeoutSeconds, the event is reported failed and the entry is deleted. A younger existing
// entry is left untouched, and w2 is dropped.
int PomerinProtocol::handleSecondStepFirst(Plugin& plugin, types::InterEventData& event,
                                           std::string_view account) {
  const std::string key = KeyOf(event);
  types::SIAEventData second;
  std::string error;
  if (!types::json::Decode(event.AlarmId.value_or(""), &second, &error)) {
    applog::Error("Event data Unmarshal failed, Key:{}", key);
    reportFailed(event, Reason(plugin::ReasonCode::kIncorrectEventData), "", account);
    return 0;
  }
  types::PluginEventData w2;
  w2.DeviceId = event.DeviceId;
  w2.InitTime = plugin.clock().NowUnix();
  w2.SIAEvent = second;
  std::optional<types::PluginEventData> pending = plugin.getMsg(key);
  if (pending) {
    const int64_t now = plugin.clock().NowUnix();
    if (now - pending->InitTime >= kMediaTimeoutSeconds) {
      applog::Slow("picvideo stp2 wait step1 timout, curTime:{}, initTime:{}", now, pending->InitTime);
      reportFailed(event, Reason(plugin::ReasonCode::kIncorrectEventData), "", account);
      plugin.deleteMsg(key);
    }
  } else {
    plugin.insertMsg(key, w2);
    applog::Slow("insertMsg picvideo Msg stp2, Key:{}, data:{}", key, EventSummary(w2));
  }
  return 1;
}

// LocalStatus -1 means the converter is still storing, and any value of 0 or below other than -1
// means storing has ended, with -6 as the only success; positive values are rejected with 0.
int PomerinProtocol::handleMediaEventUseLocalStroage(Plugin& plugin, types::InterEventData& event) {
  const std::string key = KeyOf(event);
  const std::string account = AccountFor(event.DeviceId, plugin.cmsDynamicInfo()->AccountID);
  // An absent LocalStatus reads as 0, which takes the ended-storage path and is treated as a
  // failure, because it is not -6.
  const int64_t localStatus = event.LocalStatus.value_or(0);
  if (localStatus > 0) {
    applog::Error("invaild local event statue");
    return 0;
  }
  const std::string content = event.Content.value_or("");
  types::SIAEventData payload;
  std::string error;

  if (localStatus == -1) {
    std::optional<types::PluginEventData> pending = plugin.getMsg(key);
    // The first -1 for a key stores a placeholder holding only DeviceId and the current time,
    // which starts the timeout clock.
    if (!pending) {
      types::PluginEventData placeholder;
      placeholder.DeviceId = event.DeviceId;
      placeholder.InitTime = plugin.clock().NowUnix();
      applog::Slow("local picvideo Msg, insertMsg map Key:{}", key);
      plugin.insertMsg(key, placeholder);
      return 1;
    }
    if (!types::json::Decode(content, &payload, &error)) {
      // This test is a strict >, unlike the >= in mediaStillWaiting, so content that cannot be
      // decoded is still waited on at exactly the limit; before the limit the call returns 1 and
      // waits.
      if (plugin.clock().NowUnix() - pending->InitTime > kMediaTimeoutSeconds) {
        applog::Error("LocalStroage Event data Unmarshal failed timeout, Key:{}, content:{}", key,
                      content);
        reportFailed(event, Reason(plugin::ReasonCode::kIncorrectEventData), "", account);
        plugin.deleteMsg(key);
        return 0;
      }
      return 1;
    }
    Working w = makeWorking(plugin, event, payload);
    // Once the content decodes, the placeholder's InitTime drives the same timeout and first-alarm
    // rules as the cloud flow.
    return mediaStillWaiting(plugin, event, w, *pending, account, Flow::kLocalStorage);
  }

  // The local storage has ended: -6 with the stored video, anything else failed.
  if (plugin.getMsg(key)) {
    plugin.deleteMsg(key);
    applog::Slow("remove in map, Key:{}", key);
  }
  if (!types::json::Decode(content, &payload, &error)) {
    applog::Error("LocalStroage Event data Unmarshal failed, Key:{}, content:{}", key, content);
    reportFailed(event, Reason(plugin::ReasonCode::kIncorrectEventData), "", account);
    return 0;
  }
  Working w = makeWorking(plugin, event, payload);
  // LocalStorageEnable is set on both the success and the failure path.
  w.event.LocalStorageEnable = true;
  if (localStatus == -6) {
    // The stored video's URL becomes both the local-storage URI and URLInfo.URL; URLInfo is
    // created if the decoded event had none.
    w.event.LocalStotageUri = event.VideoUrl;
    if (!w.event.SIAEvent.URLInfo) w.event.SIAEvent.URLInfo.emplace();
    w.event.SIAEvent.URLInfo->URL = event.VideoUrl;
    return sendMsgAndSetRetInfo(plugin, event, w.event, account, w.code, "");
  }
  // Every other ended status drops the media address before sending or reporting.
  w.event = WithoutMedia(w.event);
  applog::Slow("pic video Data upCloud fail, Key:{}, data:{}", key, EventSummary(w.event));
  if (!FirstAlarmSent(event)) {
    return sendMsgAndSetRetInfo(plugin, event, w.event, account, w.code,
                                Reason(plugin::ReasonCode::kIncorrectEventData));
  }
  applog::Slow("FirstAlarmAlreadySent, Key:{}", key);
  reportHandled(plugin, event, Reason(plugin::ReasonCode::kIncorrectEventData), w.code, account);
  return 1;
}

}  // namespace pomerin
