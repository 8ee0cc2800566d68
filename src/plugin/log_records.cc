#include "plugin/log_records.h"

#include <fmt/format.h>

#include <string>

#include "plugin/event_text.h"

namespace plugin {

void WriteJoined(applog::Category category, std::initializer_list<std::string_view> parts) {
  if (!applog::Enabled(category)) return;
  // On the stack for the common record, as applog's own formatting does.
  fmt::basic_memory_buffer<char, 512> record;
  for (std::string_view part : parts) record.append(part);
  applog::Write(category, std::string_view(record.data(), record.size()));
}

void WriteEventRecord(applog::Category category, std::string_view head, std::string_view key,
                      const types::PluginEventData& event) {
  if (!applog::Enabled(category)) return;
  static constexpr std::string_view kData = ", data:";
  // Each thread keeps its record's room, as the notices do, unless a long
  // record made it large.
  static constexpr size_t kKeptCapacity = 16 * 1024;
  thread_local std::string record;
  record.assign(head).append(key).append(kData);
  AppendEventSummary(record, event);
  applog::Write(category, record);
  if (record.capacity() > kKeptCapacity) std::string().swap(record);
}

}  // namespace plugin
