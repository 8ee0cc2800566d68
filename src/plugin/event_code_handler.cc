/*
 * Keeps the process's event-code table. SetEventCodeInfo decodes a JSON object into an ordered map
 * outside the lock, moves its rows into a fresh hash map and swaps that in under CodeMutex, so
 * decoding does not block lookups. Lookups copy out a whole row, or one code column chosen by a
 * member pointer, under the same mutex.
 */
#include "plugin/event_code_handler.h"

#include <iterator>
#include <map>

#include "common/applog.h"
#include "types/json.h"

namespace plugin {

std::string_view ToText(CodeLookup result) {
  return result == CodeLookup::kFound ? "" : "not in map";
}

void EventCodeHandler::Init() {
  std::lock_guard<std::mutex> lock(CodeMutex);
  EventCodeMap.clear();
}

bool EventCodeHandler::SetEventCodeInfo(std::string_view text) {
  std::map<std::string, types::EventCodeData> decoded;
  std::string error;
  if (!types::json::Decode(text, &decoded, &error)) {
    applog::Error("Unmarshal err:{}, in:{}", error, text);
    return false;
  }
  // The size hint reserves buckets for every row, so no rehash happens while the rows are
  // inserted.
  decltype(EventCodeMap) fresh(std::make_move_iterator(decoded.begin()),
                              std::make_move_iterator(decoded.end()), decoded.size());
  std::lock_guard<std::mutex> lock(CodeMutex);
  // After the swap, fresh holds the old table. Because lock was declared after fresh, the lock is
  // released first and the old table is destroyed outside it.
  EventCodeMap.swap(fresh);
  return true;
}

CodeLookup EventCodeHandler::GetEventCodeDetail(std::string_view key, types::EventCodeData* row) {
  std::lock_guard<std::mutex> lock(CodeMutex);
  auto it = EventCodeMap.find(key);
  if (it == EventCodeMap.end()) return CodeLookup::kNotInMap;
  *row = it->second;
  return CodeLookup::kFound;
}

CodeLookup EventCodeHandler::GetEventForCIDCode(std::string_view key, std::string* code) {
  return GetCode(key, &types::EventCodeData::CIDCode, code);
}

CodeLookup EventCodeHandler::GetEventForDCSCode(std::string_view key, std::string* code) {
  return GetCode(key, &types::EventCodeData::DSCCode, code);
}

CodeLookup EventCodeHandler::GetCode(std::string_view key, std::string types::EventCodeData::*column,
                                     std::string* code) {
  std::lock_guard<std::mutex> lock(CodeMutex);
  auto it = EventCodeMap.find(key);
  if (it == EventCodeMap.end()) {
    // Clearing makes a miss give an empty code even when `*code` held an earlier result.
    code->clear();
    return CodeLookup::kNotInMap;
  }
  *code = it->second.*column;
  return CodeLookup::kFound;
}

size_t EventCodeHandler::Size() {
  std::lock_guard<std::mutex> lock(CodeMutex);
  return EventCodeMap.size();
}

EventCodeHandler& GetEventCodeHandlerInstance() {
  static EventCodeHandler* instance = new EventCodeHandler;  // thread-safe init; never destroyed
  return *instance;
}

}  // namespace plugin
