#pragma once
// What the Manitou forwarding paths (alarms and the media worker) read from
// an event: the Contact ID code part with its code from the event-code
// table, the forwarding filter against a set of forwarding rules, the packet
// fields, and the one-line summary of a working copy that the log lines carry.
//
// Thread safety: free functions over the process's event-code table (which
// has its own lock) and the caller's copies; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/manitou/manitou_packet.h"
#include "types/config_records.h"
#include "types/event_records.h"

namespace manitou {

// The code part of `messageData` with the Contact ID code of its event key.
// False, logged ("invaild message data:<data>" or "get CID fail, <key>"),
// when the length is wrong or the key has no row.
[[nodiscard]] bool CidEventInfo(std::string_view messageData, types::CIDEvent* event);

// True when events of class `eventType` are not forwarded under `rules`:
// classes 0 to 3 follow their flag, 4 always passes, any other class is
// filtered with the record "unknown event type:<class>".
[[nodiscard]] bool EventTypeFiltered(const types::TransConfig& rules, int64_t eventType);

// True when an event with `messageData` is not to be forwarded under `rules`:
// no code part (logged), no row for its key, its class filtered, or its row
// not enabled.
[[nodiscard]] bool MessageFiltered(std::string_view messageData, const types::TransConfig& rules);
// The same; when the event passes, `*cid` receives its code part with the
// Contact ID code of the row the filter read (what CidEventInfo gives).
[[nodiscard]] bool MessageFiltered(std::string_view messageData, const types::TransConfig& rules,
                                   types::CIDEvent* cid);

// The Signal fields of a packet from a code part and a date text.
[[nodiscard]] SignalData SignalOf(const types::CIDEvent& event, std::string date);

// The summary of a working copy in log lines: DeviceId, InitTime, RealUTC,
// Format, MessageData, EventType, Description, ChannelInfo and AreaInfo as
// JSON, then AlarmId, Step and URLState of URLInfo, joined by commas.
[[nodiscard]] std::string parseEventData(const types::PluginEventData& event);

// URLInfo fields of a payload (0 or empty when absent).
[[nodiscard]] std::string UrlOf(const types::SIAEventData& payload);
[[nodiscard]] std::string MediaAlarmIdOf(const types::SIAEventData& payload);
[[nodiscard]] int64_t StepOf(const types::SIAEventData& payload);
[[nodiscard]] int64_t UrlStateOf(const types::SIAEventData& payload);
[[nodiscard]] int64_t FileTypeOf(const types::SIAEventData& payload);

}  // namespace manitou
