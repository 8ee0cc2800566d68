#include "plugin/notices.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/applog.h"
#include "common/local_time.h"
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

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at the start of `text` (non-empty) the way a range
// loop over a Go string does: an invalid or truncated sequence, an overlong
// form, a surrogate or a value past U+10FFFF yields U+FFFD and one byte.
char32_t DecodeRune(std::string_view text, size_t* width) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  *width = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (text.size() < need + 1) return kReplacement;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *width = need + 1;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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
  // Printable ASCII bytes, from the same table as every other character.
  static const std::array<bool, 0x80> kAsciiPrintable = [] {
    std::array<bool, 0x80> table{};
    for (char32_t c = 0; c < 0x80; ++c) table[c] = IsPrintableRune(c);
    return table;
  }();
  std::string out;
  out.reserve(text.size() < 4 * kMaxNoticeContentRunes ? text.size() : 4 * kMaxNoticeContentRunes);
  size_t runes = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // A run of printable ASCII is copied as it is: one byte, one character.
    const size_t room = kMaxNoticeContentRunes - runes;
    const size_t limit = text.size() - pos < room ? text.size() : pos + room;
    size_t end = pos;
    while (end < limit) {
      const auto b = static_cast<unsigned char>(text[end]);
      if (b >= 0x80 || !kAsciiPrintable[b]) break;
      ++end;
    }
    out.append(text.data() + pos, end - pos);
    runes += end - pos;
    pos = end;
    if (pos == text.size()) break;

    if (++runes > kMaxNoticeContentRunes) {
      applog::Slow("RealtimeStr too long,size{}", text.size());
      break;
    }
    size_t width = 1;
    const char32_t cp = DecodeRune(text.substr(pos), &width);
    if (IsPrintableRune(cp)) {
      if (cp == kReplacement && width == 1) {
        AppendUtf8(out, cp);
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

std::string MakeRealtimeJson(NoticeStatus status, std::string_view deviceId,
                             std::string_view eventName, std::string_view code,
                             std::string_view content) {
  int64_t now;
  {
    NoticeOutput& output = Output();
    std::shared_lock<std::shared_mutex> lock(output.mu);
    now = (output.clock != nullptr ? *output.clock : common::SystemClock()).NowUnix();
  }
  types::InterRealTimeEventNotify notice;
  notice.Status = static_cast<int64_t>(status);
  notice.SendTime = common::FormatLocalTime(now);
  notice.DeviceID = std::string(deviceId);
  notice.EventName = std::string(eventName);
  notice.EventCode = std::string(code);
  notice.Content = FormatSpecialString(content);
  return types::json::Encode(notice);
}

void MakeRealtimeMsg(NoticeStatus status, std::string_view deviceId, std::string_view eventName,
                     std::string_view code, std::string_view content) {
  const std::string json = MakeRealtimeJson(status, deviceId, eventName, code, content);
  applog::Slow("test Real>>qx_converter: notify: {}", json);
  NoticeOutput& output = Output();
  std::shared_lock<std::shared_mutex> lock(output.mu);
  if (output.writer) {
    output.writer("notify", json);
  } else {
    rilko::WriteLine("notify", json);
  }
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
