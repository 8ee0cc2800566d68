#include "plugin/notices.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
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

// What a byte below 0x80 becomes inside a notice content.
enum class Ascii : uint8_t {
  kCopy,     // printable and plain in a JSON string
  kJson,     // printable, but a JSON string escapes it (" \ < > &)
  kEscaped,  // not printable: "\0x<hex>" (whose backslash JSON doubles)
};

const std::array<Ascii, 0x80>& AsciiClasses() {
  static const std::array<Ascii, 0x80> table = [] {
    std::array<Ascii, 0x80> t{};
    for (char32_t c = 0; c < 0x80; ++c) {
      if (!IsPrintableRune(c)) {
        t[c] = Ascii::kEscaped;
      } else if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        t[c] = Ascii::kJson;
      } else {
        t[c] = Ascii::kCopy;
      }
    }
    return t;
  }();
  return table;
}

// "\\0x<hex>": FormatSpecialString's escape as a JSON string writes it.
void AppendEscapedRune(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out.append("\\\\0x", 4);
  while (n > 0) out.push_back(digits[--n]);
}

void AppendJsonAscii(std::string& out, char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '<': out.append("\\u003c", 6); return;
    case '>': out.append("\\u003e", 6); return;
    case '&': out.append("\\u0026", 6); return;
    default: out.push_back(c); return;
  }
}

void AppendField(std::string& out, std::string_view keyAndColon, std::string_view text) {
  out.append(keyAndColon);
  types::json::detail::AppendQuoted(out, text);
}

}  // namespace

void AppendNoticeContent(std::string& out, std::string_view text) {
  if (text.size() > kMaxNoticeContentRunes) {
    // Long enough to be cut: the cut and its record belong to FormatSpecialString.
    types::json::detail::AppendQuoted(out, FormatSpecialString(text));
    return;
  }
  const std::array<Ascii, 0x80>& classes = AsciiClasses();
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII other than the characters JSON escapes: Ascii::kCopy.
    const size_t run =
        common::PlainAsciiPrefix<0x7E, '"', '\\', '<', '>', '&'>(text.data() + pos, text.size() - pos);
    out.append(text.data() + pos, run);
    pos += run;
    if (pos == text.size()) break;
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (classes[b] == Ascii::kJson) {
        AppendJsonAscii(out, static_cast<char>(b));
      } else {
        AppendEscapedRune(out, b);
      }
      ++pos;
      continue;
    }
    size_t width = 1;
    const char32_t cp = common::DecodeRune(text.substr(pos), &width);
    if (!IsPrintableRune(cp)) {
      AppendEscapedRune(out, cp);
    } else if (cp == common::kReplacementChar && width == 1) {
      common::AppendUtf8(out, cp);  // an invalid byte: its replacement
    } else {
      // Valid UTF-8 of a printable character; the JSON escapes of U+2028
      // and U+2029 never apply, as neither is printable.
      out.append(text.substr(pos, width));
    }
    pos += width;
  }
  out.push_back('"');
}

void AppendRealtimeJson(std::string& out, NoticeStatus status, std::string_view sendTime,
                        std::string_view deviceId, std::string_view eventName,
                        std::string_view code, std::string_view content) {
  // The field order and keys of InterRealTimeEventNotify.
  out.append(R"({"status":)");
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(status));
  out.append(digits, r.ptr);
  // A local time text holds digits, signs, a blank and colons only.
  out.append(R"(,"sendTime":")").append(sendTime).append(1, '"');
  AppendField(out, R"(,"deviceID":)", deviceId);
  AppendField(out, R"(,"eventName":)", eventName);
  AppendField(out, R"(,"eventCode":)", code);
  out.append(R"(,"content":)");
  AppendNoticeContent(out, content);
  out.push_back('}');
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
