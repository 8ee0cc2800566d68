/*
 * Gives each LinkResult code its short text for logs.
 */
#include "link/link_result.h"

namespace cmslink {

std::string_view ToText(LinkResult result) {
  switch (result) {
    case LinkResult::kAnswer: return "answer";
    case LinkResult::kStopped: return "stopped";
    case LinkResult::kNotConnected: return "not connected";
    case LinkResult::kNotOpened: return "connection not opened";
    case LinkResult::kNoDeadline: return "read deadline not set";
    case LinkResult::kWriteFailed: return "write failed";
    case LinkResult::kPartialRead: return "read failed after part of an answer";
    case LinkResult::kNoAnswer: return "no answer";
  }
  // Reached only for an int cast to LinkResult that names no enumerator, such as 7 or 8, since the
  // switch covers every enumerator and has no default.
  return "unknown";
}

}  // namespace cmslink
