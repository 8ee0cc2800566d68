#pragma once
// The Contact ID digits of an event (`MessageData`): 9 characters, or 11 of
// which the first two are dropped. Of the 9, the first four are the event key
// of the event-code table (qualifier digit and three-digit code, e.g. 1130),
// the next two the area, the last three the zone. Pure apart from the log
// record; thread-safe.

#include <string>
#include <string_view>

namespace plugin {

struct MessageDataParts {
  std::string key;   // 4 characters
  std::string area;  // 2 characters
  std::string zone;  // 3 characters
};

// Splits `messageData`. Any length other than 9 or 11 is refused with the
// error record "invaild message data:<messageData>" and false; `out` is then
// untouched.
[[nodiscard]] bool ParseMessageData(std::string_view messageData, MessageDataParts* out);

// True when `messageData` has one of the two accepted lengths (no record).
[[nodiscard]] bool IsMessageDataLength(std::string_view messageData);

}  // namespace plugin
