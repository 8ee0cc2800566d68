#pragma once
// Result codes of every send operation of the CMS links, and the outcome of
// one exchange (code plus the number of bytes read into the caller's buffer).
//
// Thread safety: plain values and a pure function; safe from any thread.

#include <cstddef>
#include <string_view>

namespace cmslink {

// The values are what the forwarding code switches on; never renumber.
enum class LinkResult : int {
  kAnswer = 0,        // the message was written and an answer arrived
  kStopped = 1,       // the link is stopped; nothing was sent
  kNotConnected = 2,  // resetting, or no connection open; nothing was sent
  kNotOpened = 3,     // per-message connection could not be opened
  kNoDeadline = 4,    // the read deadline could not be set
  kWriteFailed = 5,   // writing the message failed
  kPartialRead = 6,   // the read reported an error together with some bytes
  kNoAnswer = 9,      // nothing read: deadline passed or the peer closed
};

// Short English text of a code ("answer", "stopped", ...); "unknown" otherwise.
std::string_view ToText(LinkResult result);

// The outcome of one exchange: `bytes` counts what was written into the
// caller's buffer (0 unless `code` is kAnswer or, for the client link,
// kPartialRead).
struct Exchange {
  LinkResult code = LinkResult::kNotConnected;
  size_t bytes = 0;
};

}  // namespace cmslink
