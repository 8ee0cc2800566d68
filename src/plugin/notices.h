#pragma once
// Forward results and forward-result notices: the result written into an
// event record, the "notify" lines on standard output that tell the converter
// what was sent, what came back and how each event ended, and the fixed
// reason texts.
//
// Thread safety: every function may be called from any thread. Each notice is
// one write of one whole line. SetNoticeOutput is meant for program start and
// tests (ScopedNoticeOutput), not for use while notices are being written.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "types/event_records.h"

namespace plugin {

// Numbers of the converter's shared error-text table that the plugins use.
// Values are the wire contract; never renumber.
enum class ReasonCode : int {
  kInvalidEncryptionKey = 302,
  kPortOccupied = 303,
  kIncorrectEventData = 305,
  kEventTimedOut = 306,
  kMaxRetransmission = 307,
  kInvalidDeviceId = 308,
  kLoopbackAddress = 311,
  kSameMainAndBack = 312,
  kVideoNotEnabled = 314,
};
// The English text of `code`; empty for a number the table lacks.
std::string_view ReasonText(ReasonCode code);
std::string_view ReasonText(int number);

// The `status` a plugin writes into an InterEventData.
enum class ForwardResult : int32_t { kForwarded = 1, kNotForwarded = 3 };

// The `status` of a notice line.
enum class NoticeStatus : int64_t { kSending = 1, kReply = 2, kForwarded = 3, kNotForwarded = 4 };

// Most characters a notice content keeps; the rest is cut.
inline constexpr size_t kMaxNoticeContentRunes = 0xFC00;

// Makes `text` printable for a notice: printable characters (printable.h)
// stay, every other one becomes "\0x" and its code point in lower-case hex
// (STX -> "\0x2", LF -> "\0xa"); an invalid UTF-8 byte counts as U+FFFD. Only
// the first kMaxNoticeContentRunes characters are kept; a longer text is cut
// with the slow record "RealtimeStr too long,size<input bytes>".
[[nodiscard]] std::string FormatSpecialString(std::string_view text);

// Where notice lines go: (key, value) -> "qx_converter: <key>: <value>\n".
using LineWriter = std::function<void(std::string_view key, std::string_view value)>;

// Replaces the process's notice output and the clock that stamps notices.
// An empty writer or a null clock restores the default (standard output
// through the RPC server's line writer; the system clock).
void SetNoticeOutput(LineWriter writer, common::Clock* clock);

// Test aid: routes notices to `writer` stamped by `clock` while alive.
class ScopedNoticeOutput {
 public:
  ScopedNoticeOutput(LineWriter writer, common::Clock* clock) { SetNoticeOutput(std::move(writer), clock); }
  ~ScopedNoticeOutput() { SetNoticeOutput(nullptr, nullptr); }
  ScopedNoticeOutput(const ScopedNoticeOutput&) = delete;
  ScopedNoticeOutput& operator=(const ScopedNoticeOutput&) = delete;
};

// Builds the notice JSON (keys status, sendTime, deviceID, eventName,
// eventCode, content; sendTime = local time of now; content made printable).
// Exposed for tests and benchmarks; MakeRealtimeMsg writes it.
[[nodiscard]] std::string MakeRealtimeJson(NoticeStatus status, std::string_view deviceId,
                                           std::string_view eventName, std::string_view code,
                                           std::string_view content);

// Appends the JSON string (quotes included) that the notice field `content`
// gets for `text`: the same bytes as json::Quote(FormatSpecialString(text)),
// made in one pass without a copy.
void AppendNoticeContent(std::string& out, std::string_view text);

// Appends the notice JSON with the given `sendTime` text (a local time text,
// common/local_time.h: it is written without escaping).
void AppendRealtimeJson(std::string& out, NoticeStatus status, std::string_view sendTime,
                        std::string_view deviceId, std::string_view eventName,
                        std::string_view code, std::string_view content);

// Writes one notice: the slow record "test Real>>qx_converter: notify: <json>"
// and the "notify" line on standard output.
void MakeRealtimeMsg(NoticeStatus status, std::string_view deviceId, std::string_view eventName,
                     std::string_view code, std::string_view content);

// Records the outcome of `event`: `status` = result, `reason` = reason (also
// when empty), and for kForwarded `eventCode` = code; then writes the notice
// kForwarded ("-", "-") or kNotForwarded (content = reason) with `deviceId`
// and the record's event name. Any other result only writes the slow record
// "unsuport state:<result>" and leaves the record alone.
void SetEventForwardRetAndRealtimeMsg(types::InterEventData& event, ForwardResult result,
                                      std::string_view reason, std::string_view code,
                                      std::string_view deviceId);

}  // namespace plugin
