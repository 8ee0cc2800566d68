#include "plugin/notices.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/applog.h"
#include "common/ascii_scan.h"
#include "common/local_time.h"
#include "common/utf8.h"
#include "plugin/printable.h"
#include "rpc/server.h"
#include "types/json.h"

namespace plugin {

std::string_view ReasonText(ReasonCode code) { return ReasonText(static_cast<int>(code)); }

std::string_view ReasonText(int number) {
  switch (number) {
    case 302: return "Failed to configure the forwarding protocol rules. The encryption key is invalid.";
    case 303: return "Failed to configure the forwarding protocol rules. The port is occupied.";
    case 305: return "Incorrect alarm event data.";
    case 306: return "Alarm event timed out.";
    case 307: return "Exceeded the maximum retransmission times.";
    case 308:
      return "The format of Device ID is incorrect. Please enter 4-16 digits. The digits are in "
             "hexadecimal.";
    case 311:
      return "The IP address is the same as the local loopback adapter address of the computer. "
             "Please enter the actual IP address of your computer.";
    case 312:
      return "The CMS addresses of the active server and the standby server cannot be the same as "
             "the port. Please check whether the parameters are correct.";
    case 314: return "The video verification is not enabled.";
    default: return "";
  }
}

namespace {

struct NoticeOutput {
  std::shared_mutex mu;
  LineWriter writer;               // guarded by mu; empty = standard output
  common::Clock* clock = nullptr;  // guarded by mu; null = system clock
};

NoticeOutput& Output() {
  static NoticeOutput* output = new NoticeOutput;  // lives for the whole process
  return *output;
}

}  // namespace

std::string FormatSpecialString(std::string_view text) {
  std::string out;
  out.reserve(text.size() < 4 * kMaxNoticeContentRunes ? text.size() : 4 * kMaxNoticeContentRunes);
  size_t runes = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // A run of printable ASCII (0x20 to 0x7E, as IsPrintableRune says) is
    // copied as it is: one byte, one character.
    const size_t room = kMaxNoticeContentRunes - runes;
    const size_t limit = text.size() - pos < room ? text.size() : pos + room;
    const size_t end = pos + common::PlainAsciiPrefix<0x7E>(text.data() + pos, limit - pos);
    out.append(text.data() + pos, end - pos);
    runes += end - pos;
    pos = end;
    if (pos == text.size()) break;

    if (++runes > kMaxNoticeContentRunes) {
      applog::Slow("RealtimeStr too long,size{}", text.size());
      break;
    }
    size_t width = 1;
    const char32_t cp = common::DecodeRune(text.substr(pos), &width);
    if (IsPrintableRune(cp)) {
      if (cp == common::kReplacementChar && width == 1) {
        common::AppendUtf8(out, cp);
      } else {
        out.append(text.substr(pos, width));
      }
    } else {
      fmt::format_to(std::back_inserter(out), "\\0x{:x}", static_cast<uint32_t>(cp));
    }
    pos += width;
  }
  return out;
}

void SetNoticeOutput(LineWriter writer, common::Clock* clock) {
  NoticeOutput& output = Output();
  std::unique_lock<std::shared_mutex> lock(output.mu);
  output.writer = std::move(writer);
  output.clock = clock;
}

namespace {

// "\\0x<hex>": FormatSpecialString's escape as a JSON string writes it.
char* WriteEscapedRune(char* p, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  std::memcpy(p, "\\\\0x", 4);
  p += 4;
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* Put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Everything of a notice before the content value, in the field order and
// with the keys of InterRealTimeEventNotify. A local time text holds digits,
// signs, a blank and colons only: it is written without escaping.
char* WriteHead(char* p, NoticeStatus status, std::string_view sendTime, std::string_view deviceId,
                std::string_view eventName, std::string_view code) {
  p = Put(p, R"({"status":)");
  p = std::to_chars(p, p + 24, static_cast<int64_t>(status)).ptr;
  p = Put(p, R"(,"sendTime":")");
  p = Put(p, sendTime);
  p = Put(p, R"(","deviceID":)");
  p = types::json::detail::WriteQuoted(p, deviceId);
  p = Put(p, R"(,"eventName":)");
  p = types::json::detail::WriteQuoted(p, eventName);
  p = Put(p, R"(,"eventCode":)");
  p = types::json::detail::WriteQuoted(p, code);
  return Put(p, R"(,"content":)");
}

// Room WriteHead needs at most.
size_t HeadRoom(std::string_view sendTime, std::string_view deviceId, std::string_view eventName,
                std::string_view code) {
  using types::json::detail::QuotedRoom;
  return 128 + sendTime.size() + QuotedRoom(deviceId.size()) + QuotedRoom(eventName.size()) +
         QuotedRoom(code.size());
}

// The most bytes a content of `size` bytes takes as a notice JSON string: no
// byte becomes more than six (a control's "\\0x1f"; a character of two to
// four bytes at most ten).
constexpr size_t ContentRoom(size_t size) { return 6 * size + 2; }

// Writes the content at `p`. REQUIRES: text.size() <= kMaxNoticeContentRunes
// (nothing to cut) and room for ContentRoom(text.size()) bytes.
char* WriteNoticeContent(char* p, std::string_view text) {
  // Printable ASCII (0x20 to 0x7E, as IsPrintableRune says) is copied as it
  // is, but for the characters a JSON string escapes (" \ < > &). Bytes
  // below 0x20 and 0x7F are not printable.
  using types::json::detail::WriteAsciiEscape;
  const char* s = text.data();
  const size_t n = text.size();
  *p++ = '"';
  size_t pos = 0;
  // The room left is at least 6 * (n - pos) + 1 bytes (ContentRoom): enough
  // for the block-wise copies of the rest.
  while (pos < n) {
    common::CopyEscapedBlocks<0x7E, '"', '\\', '<', '>', '&'>(s, n, &pos, &p, WriteAsciiEscape);
    const size_t run = common::CopyPlainAscii<0x7E, '"', '\\', '<', '>', '&'>(s + pos, n - pos, p);
    p += run;
    pos += run;
    if (pos == n) break;
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      char* next = WriteAsciiEscape(p, b);
      p = next != nullptr ? next : WriteEscapedRune(p, b);
      ++pos;
      continue;
    }
    size_t width = 1;
    const char32_t cp = common::DecodeRune(text.substr(pos), &width);
    if (!IsPrintableRune(cp)) {
      p = WriteEscapedRune(p, cp);
    } else if (cp == common::kReplacementChar && width == 1) {
      p = Put(p, "\xEF\xBF\xBD");  // an invalid byte: its replacement
    } else {
      // Valid UTF-8 of a printable character; the JSON escapes of U+2028
      // and U+2029 never apply, as neither is printable.
      p = Put(p, text.substr(pos, width));
    }
    pos += width;
  }
  *p++ = '"';
  return p;
}

}  // namespace

void AppendNoticeContent(std::string& out, std::string_view text) {
  if (text.size() > kMaxNoticeContentRunes) {
    // Long enough to be cut: the cut and its record belong to FormatSpecialString.
    types::json::detail::AppendQuoted(out, FormatSpecialString(text));
    return;
  }
  const size_t at = out.size();
  out.resize(at + ContentRoom(text.size()));
  char* end = WriteNoticeContent(out.data() + at, text);
  out.resize(static_cast<size_t>(end - out.data()));
}

void AppendRealtimeJson(std::string& out, NoticeStatus status, std::string_view sendTime,
                        std::string_view deviceId, std::string_view eventName,
                        std::string_view code, std::string_view content) {
  // Written through a pointer into room for the worst case, then cut to the
  // length used.
  const size_t at = out.size();
  const bool cut = content.size() > kMaxNoticeContentRunes;
  out.resize(at + HeadRoom(sendTime, deviceId, eventName, code) +
             (cut ? 0 : ContentRoom(content.size())));
  char* p = WriteHead(out.data() + at, status, sendTime, deviceId, eventName, code);
  if (cut) {
    out.resize(static_cast<size_t>(p - out.data()));
    AppendNoticeContent(out, content);
    out.push_back('}');
    return;
  }
  p = WriteNoticeContent(p, content);
  *p++ = '}';
  out.resize(static_cast<size_t>(p - out.data()));
}

namespace {

int64_t NoticeNow(const NoticeOutput& output) {
  return (output.clock != nullptr ? *output.clock : common::SystemClock()).NowUnix();
}

}  // namespace

std::string MakeRealtimeJson(NoticeStatus status, std::string_view deviceId,
                             std::string_view eventName, std::string_view code,
                             std::string_view content) {
  int64_t now;
  {
    NoticeOutput& output = Output();
    std::shared_lock<std::shared_mutex> lock(output.mu);
    now = NoticeNow(output);
  }
  std::string out;
  out.reserve(112 + deviceId.size() + eventName.size() + code.size() + content.size());
  AppendRealtimeJson(out, status, common::LocalTimeOf(now).view(), deviceId, eventName, code,
                     content);
  return out;
}

void MakeRealtimeMsg(NoticeStatus status, std::string_view deviceId, std::string_view eventName,
                     std::string_view code, std::string_view content) {
  // The slow record and the line share one text: the record's prefix, then
  // the JSON. Each thread keeps its buffer, so a notice allocates nothing.
  static constexpr std::string_view kRecordPrefix = "test Real>>qx_converter: notify: ";
  static constexpr size_t kKeptCapacity = 16 * 1024;
  thread_local std::string record;
  NoticeOutput& output = Output();
  std::shared_lock<std::shared_mutex> lock(output.mu);
  record.assign(kRecordPrefix);
  AppendRealtimeJson(record, status, common::LocalTimeOf(NoticeNow(output)).view(), deviceId,
                     eventName, code, content);
  const std::string_view json = std::string_view(record).substr(kRecordPrefix.size());
  if (applog::Enabled(applog::Category::kSlow)) applog::Write(applog::Category::kSlow, record);
  if (output.writer) {
    output.writer("notify", json);
  } else {
    rilko::WriteLine("notify", json);
  }
  if (record.capacity() > kKeptCapacity) std::string().swap(record);
}

void SetEventForwardRetAndRealtimeMsg(types::InterEventData& event, ForwardResult result,
                                      std::string_view reason, std::string_view code,
                                      std::string_view deviceId) {
  switch (result) {
    case ForwardResult::kForwarded:
      event.Status = static_cast<int32_t>(result);
      event.Reason = std::string(reason);
      event.EventCode = std::string(code);
      MakeRealtimeMsg(NoticeStatus::kForwarded, deviceId, event.EventName, "-", "-");
      return;
    case ForwardResult::kNotForwarded:
      event.Status = static_cast<int32_t>(result);
      event.Reason = std::string(reason);
      MakeRealtimeMsg(NoticeStatus::kNotForwarded, deviceId, event.EventName, "-", reason);
      return;
  }
  applog::Slow("unsuport state:{}", static_cast<int32_t>(result));
}

}  // namespace plugin
