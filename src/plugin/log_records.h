#pragma once
// The log records every forwarded event writes, made without a format pass:
// a record of a few texts one after the other, and a record that names an
// event by key and summary. Each gives the same text as the applog format
// call it replaces ("AlarmMsg:{}" with the frame, "...Key:{}, data:{}" with
// the key and EventSummary) and, like it, builds nothing for a category no
// sink takes.
//
// Thread safety: every function may be called from any thread.

#include <initializer_list>
#include <string_view>

#include "common/applog.h"
#include "types/event_records.h"

namespace plugin {

// Writes the record `parts` joined.
void WriteJoined(applog::Category category, std::initializer_list<std::string_view> parts);

// Writes "<head><key>, data:<EventSummary(event)>"; `head` ends with "Key:".
void WriteEventRecord(applog::Category category, std::string_view head, std::string_view key,
                      const types::PluginEventData& event);

}  // namespace plugin
