#pragma once
// The process's event-code table: event key (e.g. "1130") -> EventCodeData
// row (Contact ID code, DCS code, event class, enable flag), handed over whole
// by the converter through SetEventCodeInfo and read by every forwarding task.
//
// Thread safety: every method may be called from any thread. Each operation
// holds CodeMutex for its whole duration and copies rows in and out, so a
// lookup sees either the old or the new table, never a mixture.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "types/event_records.h"

namespace plugin {

// Outcome of a lookup. Values are fixed; never renumber.
enum class CodeLookup : int { kFound = 0, kNotInMap = 1 };
// "" for kFound, "not in map" for kNotInMap.
std::string_view ToText(CodeLookup result);

class EventCodeHandler {
 public:
  // Empties the table.
  void Init();

  // Replaces the whole table with the rows of `text`, a JSON object of
  // event key -> EventCodeData. On a decoding failure the table is unchanged,
  // the error record "Unmarshal err:<message>, in:<text>" is written and false
  // returned (the remote call then fails with "Unmarshal fail").
  [[nodiscard]] bool SetEventCodeInfo(std::string_view text);

  // Copies the row of `key` into `*row`; kNotInMap leaves `*row` untouched.
  [[nodiscard]] CodeLookup GetEventCodeDetail(std::string_view key, types::EventCodeData* row);
  // The row's cidCode / dscCode; kNotInMap leaves `*code` empty.
  [[nodiscard]] CodeLookup GetEventForCIDCode(std::string_view key, std::string* code);
  [[nodiscard]] CodeLookup GetEventForDCSCode(std::string_view key, std::string* code);

  // Number of rows (tests, logs).
  [[nodiscard]] size_t Size();

 private:
  // One code column of the row of `key`; kNotInMap leaves `*code` empty.
  [[nodiscard]] CodeLookup GetCode(std::string_view key, std::string types::EventCodeData::*column,
                                   std::string* code);

  // Hashes a key given as any text, so a lookup needs no string of its own.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  std::mutex CodeMutex;
  // Every forwarded event looks its key up two or three times; nothing walks
  // the table in order.
  std::unordered_map<std::string, types::EventCodeData, KeyHash, std::equal_to<>>
      EventCodeMap;  // guarded by CodeMutex
};

// The process's table, created on first use (once, also under concurrent
// first calls); it lives until the process ends.
EventCodeHandler& GetEventCodeHandlerInstance();

}  // namespace plugin
