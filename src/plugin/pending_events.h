#pragma once
// The plugin object's table of pending two-step events (PicVideoMsgMap):
// event key -> working copy, kept while an alarm waits for its media or for
// its other step. Entries older than 300 seconds are stale.
//
// Thread safety: every method may be called from any thread. The table is
// guarded by the plugin object's MsgMutex (given at construction): look-ups
// take it shared, changes exclusively. A look-up and a following change are
// separate lock sections.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "types/event_records.h"

namespace plugin {

// The records a plugin's pending table writes.
struct PendingLog {
  enum class Sizes {
    kBeforeAfter,  // "insert key:<key>, map size[<before>]->[<after>]" (and "delete ...")
    kAfter,        // "after insert, map len:<after>" (and "after delete, ...")
  };
  Sizes sizes = Sizes::kBeforeAfter;
  bool logMiss = true;  // a look-up that finds nothing: "not in map,key:<key>"
};

class PendingEvents {
 public:
  // Age in seconds past which an entry is stale.
  static constexpr int64_t kMaxAgeSeconds = 300;

  // `msgMutex` and `clock` must outlive this object.
  PendingEvents(std::shared_mutex& msgMutex, common::Clock& clock, PendingLog log = {})
      : MsgMutex(msgMutex), clock_(clock), log_(log) {}

  // Stores or replaces the entry of `key`; slow record of the sizes.
  void insertMsg(const std::string& key, const types::PluginEventData& event);
  // A copy of the entry, or nullopt (with the error record
  // "not in map,key:<key>" when the log asks for it).
  [[nodiscard]] std::optional<types::PluginEventData> getMsg(const std::string& key);
  // Removes the entry if present; slow record of the sizes.
  void deleteMsg(const std::string& key);
  // Removes every entry whose InitTime lies more than 300 seconds before now,
  // with the slow record "clear msg:<key>" each, then "clear msg map over".
  void clearInvaildMsg();
  [[nodiscard]] size_t size();

 private:
  std::shared_mutex& MsgMutex;
  common::Clock& clock_;
  const PendingLog log_;
  std::map<std::string, types::PluginEventData, std::less<>> map_;  // guarded by MsgMutex
};

}  // namespace plugin
