#pragma once
// What the plugins write about an event besides its protocol message: the
// account an event is reported under and the one-line event rendering of the
// log records. Pure functions; thread-safe.

#include <string>
#include <string_view>

#include "types/event_records.h"

namespace plugin {

// Event ids raised by the converter itself ("Cloud", "Converter",
// "Converter_Primary", "Converter_Secondary"; exact case).
[[nodiscard]] bool IsConverterRaised(std::string_view deviceId);
// The account of an event: its device id as it is, or `cmsAccount` for an
// empty or converter-raised id.
[[nodiscard]] std::string AccountFor(std::string_view deviceId, std::string_view cmsAccount);

// The event as one log text: DeviceId, InitTime, RealUTC, Format,
// MessageData, EventType, Description, ChannelInfo and AreaInfo as JSON
// ("invaild ChannelInfo" / "invaild AreaInfo" when they cannot be encoded),
// URLInfo's AlarmId, Step and URLState, joined by commas.
[[nodiscard]] std::string EventSummary(const types::PluginEventData& event);
// Appends the same text to `out` (a log record built around it).
void AppendEventSummary(std::string& out, const types::PluginEventData& event);

}  // namespace plugin
