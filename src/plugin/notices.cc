#include "plugin/notices.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/applog.h"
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
