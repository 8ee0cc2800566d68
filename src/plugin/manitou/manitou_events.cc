/*
 * Reads an event's message data as its Contact ID parts and decides whether the event is
 * forwarded. CidEventInfo and MessageFiltered both parse the code part and look its key up in the
 * event-code table: the first takes only the CID code, and the second takes the whole row, whose
 * class and enable flag it checks against the forwarding rules. The remaining functions copy these
 * parts into packet Signal fields or read URLInfo fields, falling back to 0 or empty.
 */
#include "plugin/manitou/manitou_events.h"

#include "plugin/event_text.h"

#include <fmt/format.h>

#include "common/applog.h"
#include "plugin/event_code_handler.h"
#include "plugin/message_data.h"
#include "types/json.h"

namespace manitou {

bool CidEventInfo(std::string_view messageData, types::CIDEvent* event) {
  plugin::MessageDataParts parts;
  if (!plugin::ParseMessageData(messageData, &parts)) return false;
  std::string code;
  if (plugin::GetEventCodeHandlerInstance().GetEventForCIDCode(parts.key, &code) !=
      plugin::CodeLookup::kFound) {
    applog::Error("get CID fail, {}", parts.key);
    return false;
  }
  event->CIDCode = std::move(code);
  event->Area = std::move(parts.area);
  event->Zone = std::move(parts.zone);
  return true;
}

bool EventTypeFiltered(const types::TransConfig& rules, int64_t eventType) {
  switch (eventType) {
    case 0: return !rules.Alarm;
    case 1: return !rules.Fault;
    case 2: return !rules.ArmingDisArming;
    case 3: return !rules.Operation;
    case 4: return false;  // test reports always pass
    default: break;
  }
  applog::Error("unknown event type:{}", eventType);
  // An unknown class is filtered rather than passed.
  return true;
}

bool MessageFiltered(std::string_view messageData, const types::TransConfig& rules) {
  types::CIDEvent cid;
  return MessageFiltered(messageData, rules, &cid);
}

bool MessageFiltered(std::string_view messageData, const types::TransConfig& rules,
                     types::CIDEvent* cid) {
  plugin::MessageDataParts parts;
  // Data that cannot be parsed counts as filtered, not as an error.
  if (!plugin::ParseMessageData(messageData, &parts)) return true;
  types::EventCodeData row;
  if (plugin::GetEventCodeHandlerInstance().GetEventCodeDetail(parts.key, &row) !=
      plugin::CodeLookup::kFound) {
    return true;
  }
  // The class is checked before the enable flag, so an unknown class is logged even when its row
  // is disabled. For example, class 0 with rules.Alarm true and Enable 1 passes, while Enable 2 is
  // filtered.
  if (EventTypeFiltered(rules, row.EventType) || row.Enable != 1) return true;
  // `*cid` is written only when the event passes and is left untouched on every true return.
  cid->CIDCode = std::move(row.CIDCode);
  cid->Area = std::move(parts.area);
  cid->Zone = std::move(parts.zone);
  return false;
}

SignalData SignalOf(const types::CIDEvent& event, std::string date) {
  SignalData s;
  // EvType is not set here and keeps SignalData's default.
  s.Event = event.CIDCode;
  s.Area = event.Area;
  s.Zone = event.Zone;
  s.Date = std::move(date);
  return s;
}

std::string parseEventData(const types::PluginEventData& e) { return plugin::EventSummary(e); }

std::string UrlOf(const types::SIAEventData& p) {
  return p.URLInfo ? p.URLInfo->URL.value_or("") : "";
}
std::string MediaAlarmIdOf(const types::SIAEventData& p) {
  return p.URLInfo ? p.URLInfo->AlarmId.value_or("") : "";
}
int64_t StepOf(const types::SIAEventData& p) { return p.URLInfo ? p.URLInfo->Step.value_or(0) : 0; }
int64_t UrlStateOf(const types::SIAEventData& p) {
  return p.URLInfo ? p.URLInfo->URLState.value_or(0) : 0;
}
int64_t FileTypeOf(const types::SIAEventData& p) {
  return p.URLInfo ? p.URLInfo->FileType.value_or(0) : 0;
}

}  // namespace manitou
